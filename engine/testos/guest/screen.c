/* Stand-in until the screen lands: nothing is drawn. */
#include "screen.h"

void screen_init(void) {}
void screen_text(unsigned x, unsigned y, uint8_t colour, const char* text) {
    (void)x, (void)y, (void)colour, (void)text;
}
void screen_fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t colour) {
    (void)x0, (void)y0, (void)x1, (void)y1, (void)colour;
}
void screen_patch_line(unsigned number, const char* name) { (void)number, (void)name; }
void screen_voice(unsigned v, int sounding) { (void)v, (void)sounding; }
void screen_clock_source(int on) { (void)on; }
void screen_transport(int running) { (void)running; }
void screen_controller(unsigned c, unsigned value, int assigned) { (void)c, (void)value, (void)assigned; }
void screen_knob(unsigned k, unsigned value) { (void)k, (void)value; }
void screen_analog(unsigned a, unsigned value) { (void)a, (void)value; }
void screen_switch(unsigned i, int pressed) { (void)i, (void)pressed; }
void screen_dial(int position) { (void)position; }
void screen_touch(int pressed, unsigned x, unsigned y) { (void)pressed, (void)x, (void)y; }
