/* The front panel link (SCIF): messages from the panel controller. */
#ifndef TESTOS_PANEL_H
#define TESTOS_PANEL_H
#include <stdint.h>

/* Asks the panel for its full state (one 0xFC request). */
void panel_init(void);
/* One byte received from the panel. */
void panel_receive(uint8_t byte);

/* A touch of the screen, in pixels, or its release, after the screen has
   drawn it: the core's hook for the card choice. panel.c holds a weak
   definition that does nothing, for an image whose core has none. */
void os_touch(int pressed, unsigned x, unsigned y);

#endif
