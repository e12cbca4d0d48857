/* Stand-in until the panel lands: requests nothing, ignores every byte. */
#include "panel.h"

void panel_init(void) {}
void panel_receive(uint8_t byte) { (void)byte; }
