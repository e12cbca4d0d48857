/* Programs and erases the boot flash from code running in SDRAM (the flash
   cannot be read for instructions while it answers commands). The image is
   64 KiB, so the last 8 KiB boot sector (0xE000-0xFFFF) is free padding.
   Results at 0x8C000100: +0 magic 0x464C5348 when done, +4 manufacturer id,
   +8 device id, +12 the word at 0xE000 after programming, +16 the same word
   after erasing its sector, +20 the word at 0xC000 (another sector) after
   that erase, +24 the word at 0xE000 after a program without unlock. */
#include "guest.h"

#define FLASH16(o) REG16(0xA0000000 + (o))
#define FLASH32(o) REG32(0xA0000000 + (o))

struct results {
    uint32_t magic;
    uint32_t manufacturer;
    uint32_t device;
    uint32_t programmed;
    uint32_t erased;
    uint32_t other_sector;
    uint32_t unlocked_only;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

#define RAMCODE __attribute__((section(".ramcode"), noinline))

static inline __attribute__((always_inline)) void unlock(void) {
    FLASH16(0xAAA) = 0xAA;
    FLASH16(0x554) = 0x55;
}

static inline __attribute__((always_inline)) void program(uint32_t offset, uint16_t value) {
    unlock();
    FLASH16(0xAAA) = 0xA0;
    FLASH16(offset) = value;
}

RAMCODE static void flash_work(volatile struct results* r) {
    unlock();
    FLASH16(0xAAA) = 0x90;
    r->manufacturer = FLASH16(0);
    r->device = FLASH16(2);
    FLASH16(0) = 0xF0;
    program(0xE000, 0x1234);
    program(0xE002, 0xABCD);
    program(0xC000, 0x5A5A);
    r->programmed = FLASH32(0xE000);
    unlock();
    FLASH16(0xAAA) = 0x80;
    unlock();
    FLASH16(0xE100) = 0x30;
    r->erased = FLASH32(0xE000);
    r->other_sector = FLASH32(0xC000);
    /* A write without the 0xA0 command is a command cycle, not a program. */
    unlock();
    FLASH16(0xE000) = 0x0000;
    FLASH16(0) = 0xF0;
    r->unlocked_only = FLASH32(0xE000);
}

int main(void) {
    flash_work(RESULTS);
    RESULTS->magic = 0x464C5348;
    for (;;) sleep_until_interrupt();
}
