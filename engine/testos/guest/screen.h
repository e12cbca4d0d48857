/* The test OS's screen (NQ only): 320 x 240 colour indexes, stride 320. */
#ifndef TESTOS_SCREEN_H
#define TESTOS_SCREEN_H
#include <stdint.h>

enum { COLOUR_BLACK, COLOUR_WHITE, COLOUR_GREEN, COLOUR_RED, COLOUR_BLUE, COLOUR_YELLOW, COLOUR_GREY };

/* Palette, black screen, the title and every lamp off. */
void screen_init(void);
/* Text in the 8 x 8 font with its top left corner at (x, y). */
void screen_text(unsigned x, unsigned y, uint8_t colour, const char* text);
/* The rectangle (x0..x1, y0..y1), inclusive. */
void screen_fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t colour);

/* The elements the core drives. */
void screen_patch_line(unsigned number, const char* name); /* number 0..511 shown as 001..512; name of 12 characters */
void screen_voice(unsigned v, int sounding);
void screen_clock_source(int on);
void screen_transport(int running);
void screen_controller(unsigned c, unsigned value, int assigned); /* CC 20 + c */

/* The elements the panel drives. */
void screen_knob(unsigned k, unsigned value);
void screen_analog(unsigned a, unsigned value);
void screen_switch(unsigned i, int pressed);
void screen_dial(int position);
void screen_touch(int pressed, unsigned x, unsigned y);

#endif
