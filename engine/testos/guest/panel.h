/* The front panel link (SCIF): messages from the panel controller. */
#ifndef TESTOS_PANEL_H
#define TESTOS_PANEL_H
#include <stdint.h>

/* Asks the panel for its full state (one 0xFC request). */
void panel_init(void);
/* One byte received from the panel. */
void panel_receive(uint8_t byte);

#endif
