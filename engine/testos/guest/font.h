/* The test OS's 8 x 8 font. */
#ifndef TESTOS_FONT_H
#define TESTOS_FONT_H
#include <stdint.h>

/* The 8 rows of a character's glyph, bit 7 the leftmost pixel. Lower case
   gives the upper-case glyph; a code without a glyph gives the blank one. */
const uint8_t* font_glyph(char c);

#endif
