/* The test OS's screen. Every element is kept as state here, and a change
   redraws the element's rectangle pixel by pixel from that state (see
   pixel_colour), so things drawn over others (the touch mark, the card
   choice) come and go without leaving traces. Nothing is written while an
   element does not change, and nothing of the main page while another page
   shows. */
#include "screen.h"

#include "font.h"
#include "os.h"

#define WIDTH 320
#define HEIGHT 240
#define VRAM ((volatile uint8_t*)0xB8000000u)
#define VRAM32 ((volatile uint32_t*)0xB8000000u)
#define PALETTE_INDEX REG8(0xB801FFF5u)
#define PALETTE_DATA REG8(0xB801FFF7u)

#define KNOBS 8u
#define ANALOGS 4u
#define CONTROLLERS 5u
#define VOICES 4u
#define SWITCHES 26u
#define BAR_MAX 127u
#define DIAL_MAX 150
#define PATCH_LINE_CHARS 16u

/* The board keeps the upper four bits of each byte. */
static const uint8_t PALETTE[7][3] = {
    [COLOUR_BLACK] = {0x00, 0x00, 0x00}, [COLOUR_WHITE] = {0xF0, 0xF0, 0xF0},
    [COLOUR_GREEN] = {0x00, 0xF0, 0x00}, [COLOUR_RED] = {0xF0, 0x00, 0x00},
    [COLOUR_BLUE] = {0x00, 0x00, 0xF0},  [COLOUR_YELLOW] = {0xF0, 0xF0, 0x00},
    [COLOUR_GREY] = {0x70, 0x70, 0x70},
};

static const char TITLE[] = "KWO TEST OS";
static const char MD1_TITLE[] = "MD-1 TEST CARD";
static const char MD2_TITLE[] = "MD-2 TEST CARD";
static const char RESTART_TITLE[] = "RESTART";

/* A text on one line of the screen: top left corner and length. */
struct text {
    /* The patch lines have no terminating zero, so length alone bounds the reads. */
    const char* chars;
    unsigned x, y, length;
};

/* A box of the card choice and its label, centred. */
struct box {
    unsigned x0, y0, x1, y1;
    uint8_t colour;
    struct text label;
};
static const struct box BOXES[2] = {
    {130, 115, 190, 155, COLOUR_GREEN, {"MD-1", 144, 131, 4}},
    {233, 115, 293, 155, COLOUR_BLUE, {"MD-2", 247, 131, 4}},
};

/* Starts as zeros, so nothing is drawn until screen_init sets present. The setters store their
   change here even while another page shows, and draw_page brings it up when the main page
   returns. */
static struct {
    int present;
    enum screen_page page;
    int choice;
    char patch_line[PATCH_LINE_CHARS];
    char card_patch[3];
    uint8_t clock_source;
    uint8_t transport;
    uint8_t voices[VOICES];
    uint8_t knobs[KNOBS];             /* bar lengths in pixels */
    uint8_t analog[ANALOGS];          /* bar lengths in pixels */
    uint8_t controllers[CONTROLLERS]; /* bar lengths in pixels; 0 while unassigned */
    uint32_t switches;                /* bit i: switch i is pressed */
    int dial;                         /* marker column - 160 */
    int touch;
    int touch_x, touch_y;
} s;

static int text_pixel(const struct text* t, unsigned x, unsigned y) {
    if (x < t->x || y < t->y || y >= t->y + 8 || x >= t->x + 8 * t->length) return 0;
    const unsigned dx = x - t->x;
    /* Bit 7 is the leftmost column. For a text at x 8, pixel 21 has dx 13: character 1, column 5,
       mask 0x04. A hit is therefore nonzero, not necessarily 1. */
    return font_glyph(t->chars[dx / 8])[y - t->y] & (0x80u >> (dx % 8));
}

static uint8_t lamp(int on, uint8_t colour) { return on ? colour : COLOUR_GREY; }

/* Bar n of a group whose bars are rows first + 6n .. first + 6n + 3; -1 for
   a row outside the group's bars. */
static int bar_of_row(unsigned y, unsigned first, unsigned count) {
    /* Needed before the unsigned subtraction, which would wrap for a row above the group. */
    if (y < first) return -1;
    /* With first 64, row 77 is 13 rows down: bar 2, second of its four rows. Row 68 falls in the
       gap below bar 0. */
    const unsigned n = (y - first) / 6;
    return n < count && (y - first) % 6 < 4 ? (int)n : -1;
}

static uint8_t bar(unsigned x, unsigned length, uint8_t colour) {
    return x >= 8 && x < 8 + length ? colour : COLOUR_BLACK;
}

static uint8_t main_pixel(unsigned x, unsigned y) {
    if (y >= 4 && y <= 19) {
        if (x >= 300 && x <= 315) return lamp(s.clock_source, COLOUR_BLUE);
        if (x >= 280 && x <= 295) return lamp(s.transport, COLOUR_GREEN);
    }
    const struct text title = {TITLE, 8, 4, sizeof TITLE - 1};
    const struct text patch = {s.patch_line, 8, 20, PATCH_LINE_CHARS};
    if (text_pixel(&title, x, y) || text_pixel(&patch, x, y)) return COLOUR_WHITE;
    if (y >= 40 && y <= 55 && x >= 8 && x < 8 + 24 * VOICES && (x - 8) % 24 < 16)
        return lamp(s.voices[(x - 8) / 24], COLOUR_GREEN);
    int n;
    if ((n = bar_of_row(y, 64, KNOBS)) >= 0) return bar(x, s.knobs[n], COLOUR_YELLOW);
    if ((n = bar_of_row(y, 116, ANALOGS)) >= 0) return bar(x, s.analog[n], COLOUR_GREEN);
    if ((n = bar_of_row(y, 144, CONTROLLERS)) >= 0) return bar(x, s.controllers[n], COLOUR_BLUE);
    /* Column 45 is 37 columns in: switch 3, second column of its lamp. Columns 8..11 of each 12
       are the gap. */
    if (y >= 184 && y <= 191 && x >= 8 && x < 8 + 12 * SWITCHES && (x - 8) % 12 < 8)
        return lamp(s.switches >> ((x - 8) / 12) & 1, COLOUR_RED);
    if (y >= 200 && y <= 207 && (int)x == 160 + s.dial) return COLOUR_WHITE;
    return COLOUR_BLACK;
}

static int on_touch_mark(int x, int y) {
    return (y == s.touch_y && x >= s.touch_x - 2 && x <= s.touch_x + 2) ||
           (x == s.touch_x && y >= s.touch_y - 2 && y <= s.touch_y + 2);
}

/* The topmost layer is asked first: touch mark, then the card boxes, then the page below. As
   refresh takes its pixels from here, clearing a layer's state and refreshing its rectangle
   uncovers what lay beneath. */
static uint8_t pixel_colour(unsigned x, unsigned y) {
    struct text line0 = {RESTART_TITLE, 8, 4, sizeof RESTART_TITLE - 1};
    const struct text line1 = {s.card_patch, 8, 20, sizeof s.card_patch};
    switch (s.page) {
        case SCREEN_MAIN:
            if (s.touch && on_touch_mark((int)x, (int)y)) return COLOUR_WHITE;
            if (s.choice) {
                const unsigned b = screen_card_box(x, y);
                if (b) return text_pixel(&BOXES[b - 1].label, x, y) ? COLOUR_WHITE : BOXES[b - 1].colour;
            }
            return main_pixel(x, y);
        case SCREEN_MD1:
        case SCREEN_MD2:
            line0.chars = s.page == SCREEN_MD1 ? MD1_TITLE : MD2_TITLE;
            line0.length = sizeof MD1_TITLE - 1;
            return text_pixel(&line0, x, y) || text_pixel(&line1, x, y) ? COLOUR_WHITE : COLOUR_BLACK;
        case SCREEN_RESTART:
            return text_pixel(&line0, x, y) ? COLOUR_WHITE : COLOUR_BLACK;
    }
    return COLOUR_BLACK;
}

/* Redraws (x0..x1, y0..y1), clipped to the screen, from the state. */
static void refresh(int x0, int y0, int x1, int y1) {
    if (!s.present) return;
    /* The mark of a touch at (0, 0) asks for -2..2 and gets 0..2; without the clipping, writes
       would land in other rows or outside the screen memory. */
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > WIDTH - 1) x1 = WIDTH - 1;
    if (y1 > HEIGHT - 1) y1 = HEIGHT - 1;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) VRAM[y * WIDTH + x] = pixel_colour((unsigned)x, (unsigned)y);
}

/* An element of the main page changed. */
static void refresh_main(int x0, int y0, int x1, int y1) {
    if (s.page == SCREEN_MAIN) refresh(x0, y0, x1, y1);
}

static void refresh_touch_mark(void) {
    refresh_main(s.touch_x - 2, s.touch_y - 2, s.touch_x + 2, s.touch_y + 2);
}

static void refresh_boxes(void) {
    for (unsigned b = 0; b < 2; ++b) refresh_main(BOXES[b].x0, BOXES[b].y0, BOXES[b].x1, BOXES[b].y1);
}

/* The whole page: black, then every place that may hold something else. */
static void draw_page(void) {
    if (!s.present) return;
    /* Four pixels a write, 19200 writes in all; this needs palette index 0 to be black. */
    for (unsigned i = 0; i < WIDTH * HEIGHT / 4; ++i) VRAM32[i] = 0;
    /* Covers the two text lines of every page: 16 characters reach column 135, more than any title
       needs. */
    refresh(8, 4, 8 + 8 * PATCH_LINE_CHARS - 1, 27);
    if (s.page != SCREEN_MAIN) return;
    refresh(280, 4, 315, 19);
    refresh(8, 40, 8 + 24 * VOICES - 9, 55);
    refresh(8, 64, 8 + BAR_MAX, 144 + 6 * CONTROLLERS - 3);
    refresh(8, 184, 8 + 12 * SWITCHES - 5, 191);
    refresh(160 + s.dial, 200, 160 + s.dial, 207);
    /* The boxes and the mark can reach outside the rectangles above, so they get their own
       refresh. The order does not matter, since pixel_colour decides what is on top. */
    if (s.choice) refresh_boxes();
    if (s.touch) refresh_touch_mark();
}

/* Keeps only the last three digits, so 1000 gives 000, and writes no terminating zero. */
static void three_digits(char* out, unsigned n) {
    out[0] = (char)('0' + n / 100 % 10);
    out[1] = (char)('0' + n / 10 % 10);
    out[2] = (char)('0' + n % 10);
}

void screen_init(void) {
    s.present = os_is_nq();
    if (!s.present) return;
    /* The index is set once and the 21 data bytes follow in table order, which needs the palette
       port to step on by itself. */
    PALETTE_INDEX = 0;
    for (unsigned i = 0; i < sizeof PALETTE / sizeof PALETTE[0]; ++i)
        for (unsigned c = 0; c < 3; ++c) PALETTE_DATA = PALETTE[i][c];
    s.page = SCREEN_MAIN;
    /* Without the blanks, zero bytes would go to font_glyph until a patch is chosen. */
    for (unsigned i = 0; i < PATCH_LINE_CHARS; ++i) s.patch_line[i] = ' ';
    draw_page();
}

/* Writes straight to the screen memory and records nothing in s, so a later refresh over the same
   pixels replaces the text. Each 8x8 cell is painted whole, black where the glyph has no dot. */
void screen_text(unsigned x, unsigned y, uint8_t colour, const char* text) {
    if (!s.present) return;
    for (; *text && x < WIDTH; ++text, x += 8) {
        const uint8_t* glyph = font_glyph(*text);
        for (unsigned row = 0; row < 8 && y + row < HEIGHT; ++row)
            for (unsigned col = 0; col < 8 && x + col < WIDTH; ++col)
                VRAM[(y + row) * WIDTH + x + col] = glyph[row] & (0x80u >> col) ? colour : COLOUR_BLACK;
    }
}

void screen_fill(unsigned x0, unsigned y0, unsigned x1, unsigned y1, uint8_t colour) {
    if (!s.present) return;
    if (x1 > WIDTH - 1) x1 = WIDTH - 1;
    if (y1 > HEIGHT - 1) y1 = HEIGHT - 1;
    for (unsigned y = y0; y <= y1; ++y)
        for (unsigned x = x0; x <= x1; ++x) VRAM[y * WIDTH + x] = colour;
}

void screen_patch_line(unsigned number, const char* name) {
    /* Numbers count from 0 inside and from 1 on the screen: slot 0 shows as 001. */
    three_digits(s.patch_line, number + 1);
    s.patch_line[3] = ' ';
    unsigned i = 0;
    for (; i < 12 && name[i]; ++i) s.patch_line[4 + i] = name[i];
    for (; i < 12; ++i) s.patch_line[4 + i] = ' ';
    refresh_main(8, 20, 8 + 8 * PATCH_LINE_CHARS - 1, 27);
}

void screen_voice(unsigned v, int sounding) {
    /* The !! makes any nonzero argument equal to the stored 1, so a repeat is seen as no change.
       The bounds test comes first, as it protects the array read. */
    if (v >= VOICES || s.voices[v] == !!sounding) return;
    s.voices[v] = !!sounding;
    refresh_main(8 + 24 * v, 40, 23 + 24 * v, 55);
}

void screen_clock_source(int on) {
    if (s.clock_source == !!on) return;
    s.clock_source = !!on;
    refresh_main(300, 4, 315, 19);
}

void screen_transport(int running) {
    if (s.transport == !!running) return;
    s.transport = !!running;
    refresh_main(280, 4, 295, 19);
}

/* Bar n of the group starting at row `first` takes `length` pixels. */
static void set_bar(uint8_t* bars, unsigned n, unsigned first, unsigned length) {
    /* Limited before the comparison, so 200 after 127 counts as no change. */
    if (length > BAR_MAX) length = BAR_MAX;
    if (bars[n] == length) return;
    bars[n] = (uint8_t)length;
    /* The full width is redrawn so that a bar that got shorter loses its old end. */
    refresh_main(8, first + 6 * n, 8 + BAR_MAX, first + 6 * n + 3);
}

void screen_controller(unsigned c, unsigned value, int assigned) {
    if (c < CONTROLLERS) set_bar(s.controllers, c, 144, assigned ? value : 0);
}

void screen_knob(unsigned k, unsigned value) {
    if (k < KNOBS) set_bar(s.knobs, k, 64, value);
}

void screen_analog(unsigned a, unsigned value) {
    /* Ten bits become a bar of 0..127 pixels: 512 gives 64, 1023 gives 127. */
    if (a < ANALOGS) set_bar(s.analog, a, 116, (value & 0x3FF) >> 3);
}

void screen_switch(unsigned i, int pressed) {
    if (i >= SWITCHES || (s.switches >> i & 1) == (uint32_t) !!pressed) return;
    /* Flipping is enough, since the test above has shown that the bit differs. */
    s.switches ^= 1u << i;
    refresh_main(8 + 12 * i, 184, 15 + 12 * i, 191);
}

void screen_dial(int position) {
    /* Keeps the marker in columns 10..310. The count in panel.c is not limited: after it has run
       to 170, it must fall below 150 before the marker moves. */
    if (position > DIAL_MAX) position = DIAL_MAX;
    if (position < -DIAL_MAX) position = -DIAL_MAX;
    if (position == s.dial) return;
    const int old = s.dial;
    /* Set before the refreshes: the old column is redrawn from the state and would otherwise keep
       its marker. */
    s.dial = position;
    refresh_main(160 + old, 200, 160 + old, 207);
    refresh_main(160 + position, 200, 160 + position, 207);
}

void screen_touch(int pressed, unsigned x, unsigned y) {
    if (x > WIDTH - 1) x = WIDTH - 1;
    if (y > HEIGHT - 1) y = HEIGHT - 1;
    if (pressed && s.touch && s.touch_x == (int)x && s.touch_y == (int)y) return;
    if (!pressed && !s.touch) return;
    if (s.touch) {
        /* Cleared while touch_x and touch_y still hold the old place, so the refresh wipes the
           mark there; only then may the new position go in. */
        s.touch = 0;
        refresh_touch_mark();
    }
    if (!pressed) return;
    s.touch = 1;
    s.touch_x = (int)x;
    s.touch_y = (int)y;
    refresh_touch_mark();
}

void screen_show(enum screen_page page) {
    s.page = page;
    draw_page();
}

void screen_card_patch(unsigned number) {
    three_digits(s.card_patch, number + 1);
    if (s.page == SCREEN_MD1 || s.page == SCREEN_MD2) refresh(8, 20, 31, 27);
}

void screen_card_choice(int shown) {
    if (s.choice == !!shown) return;
    /* The state changes first, so the same refresh either paints the boxes or restores the page
       under them. */
    s.choice = !!shown;
    refresh_boxes();
}

unsigned screen_card_box(unsigned x, unsigned y) {
    /* Gives 1 for MD-1, 2 for MD-2 and 0 outside both, whether or not the boxes show; pixel_colour
       tests s.choice before it asks. */
    for (unsigned b = 0; b < 2; ++b)
        if (x >= BOXES[b].x0 && x <= BOXES[b].x1 && y >= BOXES[b].y0 && y <= BOXES[b].y1) return b + 1;
    return 0;
}
