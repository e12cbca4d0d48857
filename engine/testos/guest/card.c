/* The card key, the card modes and the restart. A tap of switch 0 offers the
   two cards; a touch of a box enters that card's mode, in which the card's
   memory and patch names answer its own data requests on MIDI. A tap of
   switch 1 takes the synth's tables away and lays them out again later. */
#include "os.h"
#include "screen.h"

#define MD1_IMAGE_BYTES 448u
#define MD2_IMAGE_BYTES 654u
#define CARD_NAMES 64u
#define MD1_NAME_LENGTH 18u
#define MD2_NAME_LENGTH 12u
#define MD1_NAME_ADDRESS 0x8180u
#define MD1_NAME_STRIDE 0x1C0u
#define MD2_NAME_ADDRESS 0x4000001u
#define MD2_NAME_STRIDE 0x4000u
#define CARD_TICK 2400000u
#define RESTART_CYCLES 240000000u
/* MD-2 tells the world its page is up by this word of area-2 RAM. */
#define AREA2_MD2_READY 0xF21B4u

static unsigned mode; /* 0 the synth, 1 MD-1, 2 MD-2 */
/* Set by card_key alone; card_touch ignores touches while it is 0. */
static int choice_shown;
static int restarting;
static uint8_t image[MD2_IMAGE_BYTES];
static uint8_t names[CARD_NAMES][MD1_NAME_LENGTH];

unsigned card_mode(void) { return mode; }
/* Covers the restart as well, when mode is already 0: write_signature in os.c asks this, so a
   signature job falling due then cannot write into the cleared tables. */
int card_holds_tables(void) { return mode || restarting; }

/* 0 for MD-1, 1 for MD-2. With mode 0 it wraps, so the helpers built on it need a card mode. */
static unsigned kind(void) { return mode - 1; }
static unsigned image_bytes(void) { return mode == 1 ? MD1_IMAGE_BYTES : MD2_IMAGE_BYTES; }
static uint32_t image_base(void) { return kind() << 25; }
static unsigned name_length(void) { return mode == 1 ? MD1_NAME_LENGTH : MD2_NAME_LENGTH; }
static uint32_t name_address(unsigned i) {
    /* Name 1 lies at 0x8180 + 0x1C0 = 0x8340 on MD-1 and at 0x4004001 on MD-2. */
    return mode == 1 ? MD1_NAME_ADDRESS + MD1_NAME_STRIDE * i : MD2_NAME_ADDRESS + MD2_NAME_STRIDE * i;
}
static unsigned address_groups(void) { return mode == 1 ? 3u : 4u; }
static unsigned patch_offset(void) { return mode == 1 ? 0x180u : 0x000u; }

/* The K-44's name codes: space, A-Z, a-z, 1-9, 0, minus. */
static uint8_t k44_code(char c) {
    if (c >= 'A' && c <= 'Z') return (uint8_t)(c - 'A' + 1);
    /* The ranges join without a gap: 'Z' is 26, 'a' is 97 - 70 = 27, 'z' 52, '1' 53 and '9' 61. */
    if (c >= 'a' && c <= 'z') return (uint8_t)(c - 70);
    if (c >= '1' && c <= '9') return (uint8_t)(c + 4);
    if (c == '0') return 62;
    if (c == '-') return 63;
    return 0;
}

static void fill_memory(void) {
    /* The mask keeps each byte valid as MIDI data. The patch byte starts as 3 on MD-1 (384 x 7 +
       3, modulo 128) and as 4 on MD-2. */
    for (unsigned j = 0; j < image_bytes(); j++) image[j] = (uint8_t)((j * 7 + 3 + kind()) & 0x7F);
    static const char md1[] = "K44 TEST ";
    static const char md2[] = "VOC TEST ";
    const char* prefix = mode == 1 ? md1 : md2;
    for (unsigned i = 0; i < CARD_NAMES; i++) {
        char text[MD1_NAME_LENGTH];
        unsigned n = 0;
        while (prefix[n]) {
            text[n] = prefix[n];
            n++;
        }
        /* Numbers run from 01 to 64. Prefix and number take 11 characters; spaces fill the rest, 7
           on MD-1 and 1 on MD-2. */
        text[n++] = (char)('0' + (i + 1) / 10);
        text[n++] = (char)('0' + (i + 1) % 10);
        while (n < name_length()) text[n++] = ' ';
        for (unsigned c = 0; c < name_length(); c++)
            names[i][c] = mode == 1 ? k44_code(text[c]) : (uint8_t)text[c];
    }
}

static void clear_descriptors(void) {
    for (uint32_t i = 0; i < os_descriptor_bytes(); i++) *AREA2(AREA2_DESCRIPTORS + i) = 0;
}

static void enter(unsigned card) {
    choice_shown = 0;
    screen_card_choice(0);
    /* Set before the calls below, because fill_memory and patch_offset pick the card's sizes and
       addresses by mode. */
    mode = card;
    clear_descriptors();
    fill_memory();
    screen_show(mode == 1 ? SCREEN_MD1 : SCREEN_MD2);
    screen_card_patch(image[patch_offset()]);
    if (mode == 2) *(volatile uint32_t*)AREA2(AREA2_MD2_READY) = 2;
    os_at(OS_JOB_CARD, os_cycles() + CARD_TICK);
}

void card_tick(void) {
    static const uint8_t message[4] = {0xA1, 0x00, 0x00, 0x00};
    if (!mode) return;
    panel_send(message, sizeof message);
    /* A timed job is disarmed before it runs, so the tick must arm itself again each time. */
    os_at(OS_JOB_CARD, os_cycles() + CARD_TICK);
}

void card_key(void) {
    /* No choice is offered during a restart or inside a card mode; a second tap otherwise hides it
       again. */
    if (restarting || mode || !os_config()->card_switch) return;
    choice_shown = !choice_shown;
    screen_card_choice(choice_shown);
}

void card_restart(void) {
    if (restarting) return;
    restarting = 1;
    choice_shown = 0;
    screen_card_choice(0);
    mode = 0;
    /* Without this the pending card tick would still fire once after the mode has ended. */
    os_cancel(OS_JOB_CARD);
    clear_descriptors();
    screen_show(SCREEN_RESTART);
    os_at(OS_JOB_RESTART, os_cycles() + RESTART_CYCLES);
}

void card_touch(unsigned x, unsigned y) {
    if (!choice_shown) return;
    const unsigned box = screen_card_box(x, y);
    /* The box number becomes the mode directly; a touch elsewhere withdraws the choice. */
    if (box == 1 || box == 2) {
        enter(box);
    } else {
        choice_shown = 0;
        screen_card_choice(0);
    }
}

void card_restart_done(void) {
    /* Cleared before os_lay_out, whose write_signature does nothing while card_holds_tables is
       true. The argument 0 leaves the user patches in RAM as they are. */
    restarting = 0;
    screen_show(SCREEN_MAIN);
    os_lay_out(0);
}

/* ---- The card's messages */

static unsigned header_bytes(void) { return mode == 1 ? 5u : 7u; }

/* F0 41 (kind << 4) model... command: the card's own frame of this kind. */
static int is_frame(const uint8_t* m, unsigned length, uint8_t command) {
    /* The length test comes first: it makes room for the header, the checksum and F7, so the reads
       below stay inside the message. */
    if (length < header_bytes() + 2 || m[1] != 0x41 || m[2] != (uint8_t)(kind() << 4)) return 0;
    if (mode == 1 ? m[3] != 0x14 : (m[3] != 0x00 || m[4] != 0x00 || m[5] != 0x0D)) return 0;
    if (m[header_bytes() - 1] != command) return 0;
    unsigned sum = 0;
    /* Sums from the first address byte through the checksum, leaving out F7. Address 03 00 00 and
       size 00 00 01 sum to 4, so the checksum 7C brings the total to 80, whose low seven bits are
       0. */
    for (unsigned i = header_bytes(); i < length - 1; i++) sum += m[i];
    return (sum & 0x7F) == 0;
}

static uint32_t groups(const uint8_t* at) {
    uint32_t v = 0;
    /* The most significant group comes first: 02 03 00 gives 0x8000 + 0x180 = 0x8180, the first
       MD-1 name. */
    for (unsigned i = 0; i < address_groups(); i++) v = (v << 7) | (at[i] & 0x7F);
    return v;
}

/* The bytes at card address `address`: in the image or in one name slot. */
static uint8_t* locate(uint32_t address, unsigned* available) {
    if (address >= image_base() && address - image_base() < image_bytes()) {
        *available = image_bytes() - (address - image_base());
        return image + (address - image_base());
    }
    for (unsigned i = 0; i < CARD_NAMES; i++)
        if (address >= name_address(i) && address - name_address(i) < name_length()) {
            *available = name_length() - (address - name_address(i));
            return names[i] + (address - name_address(i));
        }
    /* Here *available stays unset, so callers must test the pointer before using it. */
    return 0;
}

static void answer(uint32_t address, uint32_t size) {
    unsigned available;
    const uint8_t* bytes = locate(address, &available);
    if (!bytes || size == 0) return;
    /* A request past the end of its area is shortened: 100 bytes asked at 0x8180 bring the 18 of
       that name. */
    const unsigned n = size < available ? size : available;
    uint8_t head[8] = {0xF0, 0x41, (uint8_t)(kind() << 4), 0x14, 0x12};
    if (mode == 2) {
        head[3] = 0x00, head[4] = 0x00, head[5] = 0x0D, head[6] = 0x12;
    }
    uint8_t tail[2];
    unsigned sum = 0;
    uint8_t groups_out[4];
    for (unsigned i = 0; i < address_groups(); i++) {
        /* The inverse of groups(): the highest seven bits go out first. */
        groups_out[i] = (uint8_t)((address >> (7 * (address_groups() - 1 - i))) & 0x7F);
        sum += groups_out[i];
    }
    for (unsigned i = 0; i < n; i++) sum += bytes[i];
    tail[0] = (uint8_t)((0u - sum) & 0x7F);
    tail[1] = 0xF7;
    /* The longest answer is 7 + 4 + 654 + 2 = 667 bytes, within the 1024 that os.c keeps free
       before it reads input; queue_put would drop what does not fit. */
    midi_send(head, header_bytes());
    midi_send(groups_out, address_groups());
    midi_send(bytes, n);
    midi_send(tail, 2);
    TESTOS_STATUS->card_requests++;
}

void card_sysex(const uint8_t* m, unsigned length) {
    const unsigned body = header_bytes();
    /* A request must be exactly 13 bytes long on MD-1 or 17 on MD-2, F0 and F7 included. */
    if (is_frame(m, length, 0x11) && length == body + 2 * address_groups() + 2) {
        answer(groups(m + body), groups(m + body + address_groups()));
    } else if (is_frame(m, length, 0x12) && length >= body + address_groups() + 2) {
        unsigned available;
        uint8_t* to = locate(groups(m + body), &available);
        const unsigned n = length - body - address_groups() - 2;
        /* Data beyond the located area is dropped, and an unknown address stores nothing. */
        for (unsigned i = 0; to && i < n && i < available; i++) to[i] = m[body + address_groups() + i];
    }
}

void card_program(uint8_t program) {
    /* Kept in the image too, so a later data request returns the new number. */
    image[patch_offset()] = program;
    screen_card_patch(program);
}
