/* Draws through routines at the NQ graphics library's entry points: main
   puts a small jump at each entry address in area-2 RAM, leading to the
   routines below, then calls them from a loop of FRAMES frames. The
   composite routines call others inside themselves, as the library does;
   one frame in ten starts with a full-screen fill. Results at 0x8C000100:
   +0 magic 0x48444758 when done, +4 the frames drawn, +8 the routine calls. */
#include "guest.h"

#define FRAMES 40

struct results {
    uint32_t magic;
    uint32_t frames;
    uint32_t calls;
};
#define RESULTS ((volatile struct results*)0x8C000100)

/* Two corners of 16 bits each, 8 bytes in all. Either corner may come first, and both belong to
   the rectangle. */
struct rect {
    int16_t x0, y0, x1, y1;
};
/* The recorder reads this by offset: data at 0, width at 4, height at 6, stride at 8 and depth at
   10. */
struct bitmap {
    const void* data;
    uint16_t width, height, stride;
    uint8_t depth, pad;
};
/* Twelve bytes with the advance at 4; the recorder steps through the table by that size. */
struct glyph {
    uint32_t shape;
    uint16_t advance, pad;
    uint32_t more;
};
/* The leading pad puts first at offset 6, and pad2 aligns the glyph pointer to 16. */
struct font {
    uint8_t pad[6];
    uint16_t first, last, fallback;
    uint8_t width, height;
    uint16_t pad2;
    const struct glyph* glyphs;
};
/* The offsets are fixed by the reader: clip at 4, font at 20, pen at 28 and the two index bytes at
   36 and 37. Keep both pads when changing fields. */
struct canvas {
    const struct bitmap* target;
    struct rect clip;
    uint32_t word_a, word_b;
    const struct font* font;
    uint32_t pad;
    uint32_t pen, background;
    uint8_t pen_index, background_index;
};

typedef void (*frame_fn)(void);
typedef void (*bitmap_fn)(const struct canvas*, int x, int y, const struct bitmap*);
typedef void (*point_fn)(const struct canvas*, int x, int y);
typedef void (*line_fn)(const struct canvas*, int a, int b, int c);
typedef void (*rect_fn)(const struct canvas*, const struct rect*);
/* The first four arguments travel in r4 to r7. A fifth, as in styled_fn and text_fn, goes on the
   stack, where the recorder looks for it. */
typedef void (*box_fn)(const struct canvas*, const struct rect*, int size, int flag);
typedef void (*styled_fn)(const struct canvas*, const struct rect*, int size, int flag, uint32_t colour);
typedef void (*text_fn)(const struct canvas*, int x, int y, const char* text, int max);
typedef void (*context_fn)(const struct canvas*, int a, int b, int tag);

#define FRAME ((frame_fn)0x893125F0)
#define BITMAP ((bitmap_fn)0x8931D310)
#define PIXEL ((point_fn)0x8931DBC0)
#define HLINE ((line_fn)0x8931F4F0)
#define VLINE ((line_fn)0x8931F580)
#define FRAME_RECT ((rect_fn)0x8931FD60)
#define FILL_RECT ((rect_fn)0x8931FE50)
#define BOX ((box_fn)0x893218D0)
#define STYLED_BOX ((styled_fn)0x89321AD0)
#define TEXT ((text_fn)0x89321E20)
#define CONTEXT ((context_fn)0x89324660)

static const struct bitmap screen = {0, 320, 240, 320, 8, 0};
/* Not the size of the screen, so drawing to a canvas with this target must leave no command. */
static const struct bitmap small = {0, 160, 120, 160, 8, 0};
static const uint8_t sprite[3] = {124, 5, 124};
static const struct bitmap sprite_bitmap = {sprite, 3, 1, 0, 8, 0};
/* Two rows of 10 pixels, two bytes each, high bit first: A0 40 sets columns 0, 2 and 9, and 40 00
   sets column 1. */
static const uint8_t mono[4] = {0xA0, 0x40, 0x40, 0x00};
static const struct bitmap mono_bitmap = {mono, 10, 2, 0, 1, 0};
static const struct glyph glyphs[3] = {{0, 7, 0, 0}, {0, 5, 0, 0}, {0, 9, 0, 0}};
/* Covers only 'A' to 'C', with 'A' for codes outside it, so other text takes the lower-case and
   default paths of the advance lookup. */
static const struct font font = {{0}, 'A', 'C', 'A', 8, 12, 0, glyphs};

static struct canvas canvas;
static struct canvas small_canvas;
static uint32_t calls;

/* The routines: composites call others inside. */
static void frame_routine(void) { ++calls; }
/* The inner call goes through the entry address, not straight to point_routine, so the hook is
   reached while the outer call is still running. */
static void bitmap_routine(const struct canvas* c, int x, int y, const struct bitmap* b) {
    ++calls;
    PIXEL(c, x, y);
}
static void point_routine(const struct canvas* c, int x, int y) { ++calls; }
static void line_routine(const struct canvas* c, int a, int b, int d) { ++calls; }
static void frame_rect_routine(const struct canvas* c, const struct rect* r) {
    ++calls;
    HLINE(c, r->x0, r->y0, r->x1);
    HLINE(c, r->x0, r->y1, r->x1);
}
static void fill_rect_routine(const struct canvas* c, const struct rect* r) { ++calls; }
static void box_routine(const struct canvas* c, const struct rect* r, int size, int flag) {
    ++calls;
    FRAME_RECT(c, r);
    VLINE(c, r->x0, r->y0, r->y1);
}
/* One call here counts six: itself, the box, the frame rectangle, its two horizontal lines and the
   vertical line. */
static void styled_routine(const struct canvas* c, const struct rect* r, int size, int flag, uint32_t colour) {
    ++calls;
    BOX(c, r, size, flag);
}
static void text_routine(const struct canvas* c, int x, int y, const char* text, int max) {
    ++calls;
    for (; *text; ++text) PIXEL(c, x++, y);
}
static void context_routine(const struct canvas* c, int a, int b, int tag) {
    ++calls;
    BITMAP(c, a, b, &mono_bitmap);
}

/* mov.l @(8,pc),r0; jmp @r0; nop; nop; .long routine */
static void place(uint32_t entry, void* routine) {
    volatile uint16_t* code = (volatile uint16_t*)entry;
    code[0] = 0xD001;
    code[1] = 0x402B;
    /* This nop fills the delay slot of the jump; the next one only pads the literal to offset 8. */
    code[2] = 0x0009;
    code[3] = 0x0009;
    *(volatile uint32_t*)(entry + 8) = (uint32_t)routine;
}

/* Fields not set here stay zero from static storage. The background word is above 0xFFFFFF, so its
   colour comes from palette entry 5. */
static void set_up(struct canvas* c, const struct bitmap* target) {
    c->target = target;
    c->clip.x0 = 0;
    c->clip.y0 = 0;
    c->clip.x1 = 319;
    c->clip.y1 = 239;
    c->word_a = 0x11110001;
    c->word_b = 0x22220002;
    c->pen = 0x00102030;
    c->background = 0xFF000000;
    c->background_index = 5;
}

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

int main(void) {
    /* Every entry needs its jump before the first draw, since the routines also call each other
       through these addresses. */
    place((uint32_t)FRAME, frame_routine);
    place((uint32_t)BITMAP, bitmap_routine);
    place((uint32_t)PIXEL, point_routine);
    place((uint32_t)HLINE, line_routine);
    place((uint32_t)VLINE, line_routine);
    place((uint32_t)FRAME_RECT, frame_rect_routine);
    place((uint32_t)FILL_RECT, fill_rect_routine);
    place((uint32_t)BOX, box_routine);
    place((uint32_t)STYLED_BOX, styled_routine);
    place((uint32_t)TEXT, text_routine);
    place((uint32_t)CONTEXT, context_routine);

    set_up(&canvas, &screen);
    set_up(&small_canvas, &small);

    /* Palette entries 5 and 124. */
    REG8(0xB801FFF5) = 5;
    REG8(0xB801FFF7) = 0x12;
    REG8(0xB801FFF7) = 0x34;
    REG8(0xB801FFF7) = 0x56;
    REG8(0xB801FFF5) = 124;
    REG8(0xB801FFF7) = 0xA0;
    REG8(0xB801FFF7) = 0xB0;
    REG8(0xB801FFF7) = 0xC0;

    /* The corners are swapped on purpose: the fill covers the screen only once they are put in
       order. */
    static const struct rect everything = {319, 239, 0, 0};
    /* These cover skipped carriage returns, a byte outside ASCII, a text that ends up empty, lower
       case and a newline. */
    static const char* const words[4] = {"Ab\r\xE9", "CAB", "\r\r", "cab\nA"};
    for (uint32_t k = 0; k < FRAMES; ++k) {
        const int i = (int)k;
        canvas.font = (k & 1) ? &font : 0;
        /* Frames with bit 1 of k set use a pen above 0xFFFFFF, which selects the palette; the
           others give a direct colour. */
        canvas.pen = (k & 2) ? 0x80000000 | k : 0x00102030 + k;
        canvas.pen_index = (uint8_t)(k & 7);
        if (k % 10 == 0) FILL_RECT(&canvas, &everything);
        /* The left edge starts right of the right one (40 against 0) and they meet at frame 20, so
           both orders occur. */
        const struct rect r = {(int16_t)(40 - i), 20, (int16_t)i, (int16_t)(60 + i)};
        HLINE(&canvas, 100 - i, i, i);
        VLINE(&canvas, i, 200, 3 * i);
        PIXEL(&canvas, -i, i);
        BOX(&canvas, &r, i & 3, i & 1);
        /* Comes straight after a composite call, so it is recorded only if the end of that call
           was noticed. */
        HLINE(&canvas, i, 1, 2);
        STYLED_BOX(&canvas, &r, 2, 0, 0x1000000 + (k & 3));
        HLINE(&canvas, i, 3, 4);
        FRAME_RECT(&canvas, &r);
        /* The maximum runs from 0 to 4; the recorder takes 0 as no limit given. */
        TEXT(&canvas, i, 2 * i, words[k & 3], (int)(k % 5));
        CONTEXT(&canvas, i, 0, 0x100 + i);
        BITMAP(&canvas, i, 7, &sprite_bitmap);
        HLINE(&small_canvas, 0, 0, 0);
        FRAME();
    }
    RESULTS->frames = FRAMES;
    /* Comes to 1224: 27 calls a frame besides the text pixels, 140 text pixels over 40 frames, and
       4 fills. */
    RESULTS->calls = calls;
    RESULTS->magic = 0x48444758;
    for (;;) sleep_until_interrupt();
}
