/* Parameters: the OS's own descriptor table (kept in flash and published in
   area-2 RAM), the value extraction, the current patch and the data sets
   that change it, the controller set-up and the clock source. */
#include "os.h"
#include "screen.h"

#define ENTRY_BYTES 12u
#define CONTINUATION 0xFCu
#define LOOKUP_SPAN 8u
#define CONTROLLERS 5u

/* One 12-byte descriptor unpacked from flash. min, max and default_value are raw numbers, before
   the bias comes off, and equal min and max mean that no range is enforced on reading. */
struct entry {
    uint32_t byte_offset;
    int width_code;
    uint32_t bit_offset;
    uint32_t bias;
    uint32_t default_value;
    uint32_t min;
    uint32_t max;
};

/* The parameter blocks of the current patch: area-2 offset, first parameter, count. */
struct block {
    uint32_t base;
    unsigned first;
    unsigned count;
};

static uint8_t setup[128];   /* controller-assign settings, 02 00 40 xx */
static uint8_t clock_source; /* 02 00 00 08 */
static uint8_t controller_value[CONTROLLERS];

/* The descriptor blob in flash: where entry 0 of the table lies, how many. */
static int table_found;
static uint32_t table_flash;
static uint32_t table_entries;

/* Searches once and keeps the outcome in table_found: 0 before the search, 1 when found, -1 when
   there is none. Since any nonzero value ends the search, a failed one is not repeated. */
static void find_table(void) {
    if (table_found) return;
    table_found = -1;
    if (!os_is_nq()) return;
    const volatile struct testos_blob* blobs =
        (const volatile struct testos_blob*)FLASH(TESTOS_BLOB_TABLE_OFFSET);
    const uint32_t count = os_config()->blob_count;
    for (uint32_t i = 0; i < count && i < TESTOS_MAX_BLOBS; i++)
        if (blobs[i].kind == TESTOS_BLOB_DESCRIPTORS && blobs[i].area2_offset == AREA2_DESCRIPTORS) {
            table_flash = blobs[i].flash_offset;
            table_entries = blobs[i].length / ENTRY_BYTES;
            table_found = 1;
        }
}

int params_present(void) {
    find_table();
    return table_found > 0;
}

static uint32_t flash_u16(uint32_t at) { return *FLASH(at) | ((uint32_t)*FLASH(at + 1) << 8); }

/* The first of entries param .. param + 7 that exists and is not a continuation. */
static int lookup(unsigned param, unsigned* found, struct entry* e) {
    if (!params_present()) return 0;
    /* A parameter whose entry is a continuation takes the next real entry, so several parameters
       can share one field. *found tells which entry it was, and set_from_data works out the nibble
       from the distance. */
    for (unsigned k = param; k < param + LOOKUP_SPAN; k++) {
        if (k >= table_entries) return 0;
        const uint32_t at = table_flash + ENTRY_BYTES * k;
        const uint8_t code = *FLASH(at + 2);
        if (code == CONTINUATION) continue;
        e->byte_offset = flash_u16(at);
        e->width_code = (int8_t)code;
        e->bit_offset = *FLASH(at + 3);
        e->bias = flash_u16(at + 4);
        e->default_value = flash_u16(at + 6);
        e->min = flash_u16(at + 8);
        e->max = flash_u16(at + 10);
        *found = k;
        return 1;
    }
    return 0;
}

/* Where an entry's bit field lies against a block: its bytes, the shift of
   the field in their big-endian number, and its mask. */
struct field {
    uint32_t start;
    uint32_t bytes;
    uint32_t shift;
    uint32_t mask;
};

static int locate_field(const struct entry* e, uint32_t block, struct field* f) {
    const uint32_t width = e->width_code < 0 ? (uint32_t)-e->width_code : (uint32_t)e->width_code;
    /* Up to 24 bits plus a shift of at most 7 fit the 32-bit number that field_bits builds. */
    if (width < 1 || width > 24) return 0;
    f->start = block + e->byte_offset;
    /* Bit offsets count from the top bit of the first byte. With bit_offset 3 and width 7 the
       field ends after 10 bits, so it spans (3 + 7 + 7) / 8 = 2 bytes and the shift is 16 - 10 =
       6. */
    f->bytes = (e->bit_offset + width + 7) / 8;
    if (f->start >= AREA2_SIZE || f->bytes > AREA2_SIZE - f->start) return 0;
    f->shift = ((8 * f->bytes) % 32 - (e->bit_offset + width)) & 31;
    f->mask = (1u << width) - 1;
    return 1;
}

static uint32_t field_bits(const struct field* f) {
    uint32_t acc = 0;
    for (uint32_t i = 0; i < f->bytes; i++) acc = (acc << 8) | *AREA2(f->start + i);
    return acc;
}

static uint32_t read_field(const struct field* f) { return (field_bits(f) >> f->shift) & f->mask; }

/* Reads, changes and writes back, so that the neighbouring bits in shared bytes keep their values.
   A raw value too wide for the field loses its upper bits. */
static void write_field(const struct field* f, uint32_t raw) {
    uint32_t acc = field_bits(f);
    acc = (acc & ~(f->mask << f->shift)) | ((raw & f->mask) << f->shift);
    const uint32_t n = f->bytes < 4 ? f->bytes : 4;
    for (uint32_t i = 0; i < n; i++) *AREA2(f->start + f->bytes - 1 - i) = (uint8_t)(acc >> (8 * i));
}

int param_value(uint32_t block, unsigned param, int32_t* value) {
    unsigned k;
    struct entry e;
    struct field f;
    if (!lookup(param, &k, &e) || !locate_field(&e, block, &f)) return 0;
    uint32_t raw = read_field(&f);
    /* The range test works on the raw number, before the bias comes off: with bias 64 and range
       0..127, raw 74 gives 10, while raw 200 is replaced by the default. */
    if (e.min != e.max && (raw < e.min || raw > e.max)) raw = e.default_value;
    *value = (int32_t)(raw - e.bias);
    return 1;
}

int param_set_value(uint32_t block, unsigned param, int32_t value) {
    unsigned k;
    struct entry e;
    struct field f;
    if (!lookup(param, &k, &e) || !locate_field(&e, block, &f)) return 0;
    write_field(&f, (uint32_t)value + e.bias);
    return 1;
}

/* A missing parameter gives 0, which lies inside the limits of both callers. */
static int clamped(uint32_t block, unsigned param, int lo, int hi) {
    int32_t v;
    if (!param_value(block, param, &v)) return 0;
    return v < lo ? lo : v > hi ? hi : v;
}

int params_coarse(void) { return clamped(AREA2_CURRENT_PATCH, 272, -48, 48); }
int params_fine(void) { return clamped(AREA2_CURRENT_PATCH, 273, -50, 50); }

void params_patch_name(char name[13]) {
    for (unsigned c = 0; c < 12; c++) {
        int32_t v;
        /* The unsigned comparisons send negative values to the '~' branch along with those from
           126 up; control codes and unreadable characters become spaces. */
        if (!param_value(AREA2_CURRENT_PATCH, 259 + c, &v) || (uint32_t)v <= 31)
            name[c] = ' ';
        else
            name[c] = (uint32_t)v >= 126 ? '~' : (char)v;
    }
    name[12] = 0;
}

void params_select(unsigned slot) {
    if (!os_is_nq() || slot >= USER_SLOTS) return;
    const uint32_t from = AREA2_USER_PATCHES + PATCH_RECORD_BYTES * slot;
    /* The record is copied first, because the name below is read from the current patch and not
       from the slot. */
    for (uint32_t i = 0; i < PATCH_RECORD_BYTES; i++) *AREA2(AREA2_CURRENT_PATCH + i) = *AREA2(from + i);
    param_set_value(AREA2_SYSTEM, 1, (int32_t)(slot >> 7));
    param_set_value(AREA2_SYSTEM, 2, (int32_t)(slot & 0x7F));
    char name[13];
    params_patch_name(name);
    screen_patch_line(slot, name);
}

/* ---- Data sets ---- */

static int block_of(uint8_t id, struct block* b) {
    /* Blocks of one kind lie end to end in the record: the sixteen of 82 bytes from 0xE6 finish at
       0x606, where the 112-byte ones start. They share parameter numbers, since the descriptors'
       byte offsets count from the block's base. */
    const uint32_t p = AREA2_CURRENT_PATCH;
    const unsigned z = id & 0x0F;
    switch (id >> 4) {
        case 0x0:
            switch (id) {
                case 0x00:
                    *b = (struct block){p, 259, 114};
                    return 1;
                case 0x02:
                    *b = (struct block){p + 0x54, 375, 68};
                    return 1;
                case 0x04:
                    *b = (struct block){p + 0x98, 508, 35};
                    return 1;
                case 0x06:
                    *b = (struct block){p + 0xB4, 560, 34};
                    return 1;
                case 0x08:
                    *b = (struct block){p + 0x1286, 1067, 5};
                    return 1;
                default:
                    return 0;
            }
        case 0x1:
            *b = (struct block){p + 0xE6 + 82 * z, 659, 128};
            return 1;
        case 0x2:
        case 0x3: {
            /* Two ids share each 112-byte block: 0x24 and 0x25 both give zone 2, the even one for
               parameters 788..915 and the odd one for the 42 that follow from 916. */
            const unsigned zone = (id - 0x20u) >> 1;
            *b = (struct block){p + 0x606 + 112 * zone, (id & 1) ? 916u : 788u, (id & 1) ? 42u : 128u};
            return 1;
        }
        case 0x4:
            *b = (struct block){p + 0xD06 + 20 * z, 958, 41};
            return 1;
        case 0x5:
            *b = (struct block){p + 0xE46 + 34 * z, 999, 66};
            return 1;
        case 0x6:
            *b = (struct block){p + 0x1066 + 34 * z, 999, 66};
            return 1;
        default:
            return 0;
    }
}

/* One data byte for parameter `param` of a block, as the image reads it back:
   a nibble of a split value, or the value offset by 64 when it has a bias. */
static void set_from_data(const struct block* b, unsigned param, uint8_t d) {
    unsigned t;
    struct entry e;
    struct field f;
    if (!lookup(param, &t, &e) || e.min == e.max || !locate_field(&e, b->base, &f)) return;
    if (e.width_code < 0) {
        /* The entry stands at the last parameter of its group, which sets the lowest nibble. With
           the entry at 103, parameter 101 is two away and sets bits 8..11. */
        const uint32_t shift = 4 * (t - param);
        if (shift >= 32) return;
        write_field(&f, (read_field(&f) & ~(0xFu << shift)) | ((uint32_t)(d & 0x0F) << shift));
    } else if (e.bias == 0) {
        write_field(&f, d);
    } else {
        /* A data byte of 64 stands for zero: with bias 100, a byte of 70 is stored as 106, and
           param_value returns 106 - 100 = 6. */
        write_field(&f, d + e.bias - 64);
    }
}

static void draw_controller(unsigned c) {
    int assigned = 0;
    /* A setting of 20 + c at any position counts as an assignment of this controller. */
    for (unsigned i = 0; i < sizeof setup; i++)
        if (setup[i] == 20 + c) assigned = 1;
    if (os_is_nq()) screen_controller(c, controller_value[c], assigned);
}

void params_draw(void) {
    if (!os_is_nq()) return;
    screen_clock_source(clock_source);
    for (unsigned c = 0; c < CONTROLLERS; c++) draw_controller(c);
}

void params_controller(unsigned c, unsigned value) {
    if (c >= CONTROLLERS) return;
    /* Kept even while unassigned, so the bar shows the latest value once a data set assigns the
       controller. */
    controller_value[c] = (uint8_t)value;
    draw_controller(c);
}

int params_sysex(const uint8_t* m, unsigned length) {
    if (length < 12 || m[1] != 0x41 || m[2] != 0x10 || m[3] != 0x00 || m[4] != 0x53 || m[5] != 0x12) return 0;
    unsigned sum = 0;
    /* The sum takes in address, data and checksum but not the closing F7. Address 02 00 00 08 with
       data 01 adds up to 11, so a checksum of 117 makes 128, whose low seven bits are 0. */
    for (unsigned i = 6; i < length - 1; i++) sum += m[i];
    if (sum & 0x7F) return 0;
    const uint8_t* data = m + 10;
    const unsigned n = length - 12, offset = m[9];
    if (m[6] == 0x10 && m[7] == 0x00) {
        struct block b;
        if (!os_is_nq() || !block_of(m[8], &b)) return 0;
        for (unsigned i = 0; i < n && offset + i < b.count; i++)
            set_from_data(&b, b.first + offset + i, data[i]);
        return 1;
    }
    if (m[6] == 0x02 && m[7] == 0x00 && m[8] == 0x40) {
        for (unsigned i = 0; i < n && offset + i < sizeof setup; i++) setup[offset + i] = data[i];
        params_draw();
        return 1;
    }
    if (m[6] == 0x02 && m[7] == 0x00 && m[8] == 0x00) {
        /* Address 8 may come in the middle of a longer data set: with offset 6 and four bytes, it
           is data[2]. */
        if (offset <= 8 && 8 < offset + n) clock_source = data[8 - offset] ? 1 : 0;
        params_draw();
        return 1;
    }
    return 0;
}
