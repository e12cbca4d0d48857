/* A NAND disk driver on a small device (65,536 pages or fewer: one column
   and two row cycles to read or program, two row cycles to erase). It reads
   the id, reads page 1 and on into page 2, programs page 40, erases the block
   of page 5 (pages 0-31) and reads the spare area. Results at 0x8C000100:
     +0 magic 0x4E414E44 when done, +4 id bytes (three reads, first lowest),
     +8 sum of the 528 bytes of page 1, +12 the next 4 bytes read (page 2),
     +16 status after the program, +20 page 40 bytes 0-3 after it,
     +24 status after the erase, +28 page 3 bytes 0-3 after it,
     +32 page 40 bytes 0-3 after it, +36 page 2 bytes 515-518 (spare read). */
#include "guest.h"

#define NAND_DATA REG8(0xB2000000)
#define NAND_LATCH REG8(0xB3000000)
#define CE 0x2
#define CLE 0x4
#define ALE 0x1
#define PAGE_BYTES 528

struct results {
    uint32_t magic;
    uint32_t id;
    uint32_t page_sum;
    uint32_t next_page;
    uint32_t program_status;
    uint32_t programmed;
    uint32_t erase_status;
    uint32_t erased;
    uint32_t kept;
    uint32_t spare;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

static void command(uint8_t c) {
    NAND_LATCH = CE | CLE;
    NAND_DATA = c;
    NAND_LATCH = CE;
}

static void address(const uint8_t* bytes, uint32_t n) {
    NAND_LATCH = CE | ALE;
    for (uint32_t i = 0; i < n; ++i) NAND_DATA = bytes[i];
    NAND_LATCH = CE;
}

static uint32_t read4(void) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= (uint32_t)NAND_DATA << (8 * i);
    return v;
}

static void start_read(uint8_t cmd, uint8_t column, uint32_t page) {
    const uint8_t a[3] = {column, (uint8_t)page, (uint8_t)(page >> 8)};
    command(cmd);
    address(a, 3);
}

static uint32_t status(void) {
    command(0x70);
    return NAND_DATA;
}

int main(void) {
    command(0xFF);
    command(0x90);
    const uint8_t zero = 0;
    address(&zero, 1);
    uint32_t id = 0;
    for (uint32_t i = 0; i < 3; ++i) id |= (uint32_t)NAND_DATA << (8 * i);
    RESULTS->id = id;

    start_read(0x00, 0, 1);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PAGE_BYTES; ++i) sum += NAND_DATA;
    RESULTS->page_sum = sum;
    RESULTS->next_page = read4();

    const uint8_t program_at[3] = {0, 40, 0};
    command(0x80);
    address(program_at, 3);
    for (uint32_t i = 0; i < PAGE_BYTES; ++i) NAND_DATA = 0x0F;
    command(0x10);
    RESULTS->program_status = status();
    start_read(0x00, 0, 40);
    RESULTS->programmed = read4();

    const uint8_t erase_row[2] = {5, 0};
    command(0x60);
    address(erase_row, 2);
    command(0xD0);
    RESULTS->erase_status = status();
    start_read(0x00, 0, 3);
    RESULTS->erased = read4();
    start_read(0x00, 0, 40);
    RESULTS->kept = read4();

    start_read(0x50, 3, 2);
    RESULTS->spare = read4();
    NAND_LATCH = 0;
    RESULTS->magic = 0x4E414E44;
    for (;;) sleep_until_interrupt();
}
