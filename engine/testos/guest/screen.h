/* The test OS's screen (NQ only): 320 x 240 colour indexes, stride 320. */
#ifndef TESTOS_SCREEN_H
#define TESTOS_SCREEN_H
#include <stdint.h>

enum { COLOUR_BLACK, COLOUR_WHITE, COLOUR_GREEN, COLOUR_RED, COLOUR_BLUE, COLOUR_YELLOW, COLOUR_GREY };

/* Palette, black screen, the title and every lamp off. On the base model,
   which has no screen, this and every other screen call do nothing. */
void screen_init(void);
/* Text in the 8 x 8 font with its top left corner at (x, y), on black. */
void screen_text(unsigned x, unsigned y, uint8_t colour, const char* text);
/* The rectangle (x0..x1, y0..y1), inclusive. */
void screen_fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t colour);
/* screen_text and screen_fill draw straight into the frame; the elements
   below are kept as state and redrawn from it, over whatever lies there. */

/* The elements the core drives. */
void screen_patch_line(unsigned number,
                       const char* name); /* number 0..511 shown as 001..512; name of 12 characters */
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

/* What the screen shows as a whole. The main page holds the elements above;
   a card page shows "MD-1 TEST CARD" or "MD-2 TEST CARD" and the card's patch
   number; the restart page "RESTART". Elements changed while another page
   shows are kept and appear when the main page returns. */
enum screen_page { SCREEN_MAIN, SCREEN_MD1, SCREEN_MD2, SCREEN_RESTART };
void screen_show(enum screen_page page);
/* The card page's patch number, 0..127 shown as 001..128. */
void screen_card_patch(unsigned number);
/* The card choice over the main page: a green box (130..190, 115..155)
   "MD-1" and a blue box (233..293, 115..155) "MD-2"; hidden again with 0. */
void screen_card_choice(int shown);
/* Which box of the card choice holds the pixel: 1 (MD-1), 2 (MD-2) or 0. */
unsigned screen_card_box(unsigned x, unsigned y);

#endif
