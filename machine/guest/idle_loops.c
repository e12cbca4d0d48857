/* Small waiting loops for the idle-loop detector. The test writes a mode to
   0x8C000200 before the program starts; the program then runs one loop:
     1  polls a flag in SDRAM from code in SDRAM; the level-13 interrupt sets it
     2  the same poll from code in flash
     3  polls TMU0's underflow flag (no interrupt), clears it and polls again
     4  counts in an SDRAM word, registers unchanged
     5  writes an SDRAM word and puts it back
     6  a delay loop of more than 4,096 steps
     7  sleeps until the level-13 interrupt, which does nothing
     8  mode 1 with the DSP sample DMA running on channels 0 and 1
     9  mode 2, each pass also adding to the word at a pointer held in flash
        16 when the pointer's bit 4 is clear: nothing at +48, where it
        points, and 16 a pass at +32 once the flash is programmed there
   Shared words: +4 flag, +8 rounds, +12 counter, +16 scratch, +20 other
   interrupts, +24 the flash pointer's address. */
#include "guest.h"

#define WORD(off) (*(volatile uint32_t*)(0x8C000200 + (off)))
#define MODE WORD(0)
#define FLAG WORD(4)
#define ROUNDS WORD(8)
#define OTHER WORD(20)

#define DMA_SAR(n) REG32(0xFFA00000 + 16 * (n))
#define DMA_DAR(n) REG32(0xFFA00004 + 16 * (n))
#define DMA_TCR(n) REG32(0xFFA00008 + 16 * (n))
#define DMA_CHCR(n) REG32(0xFFA0000C + 16 * (n))
#define DMA_OR REG32(0xFFA00040)

void ram_flag_poll(volatile uint32_t* flag);
void flash_flag_poll(volatile uint32_t* flag);
void timer_poll(volatile uint16_t* tcr);
void ram_count(volatile uint32_t* counter);
void write_restore(volatile uint32_t* scratch);
void long_loop(void);
void sleep_loop(void);
void flash_pointer_poll(volatile uint32_t* flag, const uint32_t* pointer);
extern const uint32_t flash_pointer;

/* The loops, written out so that each comes back with the same registers. */
__asm__(
    "	.section .data.idle_ram, \"awx\"\n"
    "	.balign 4\n"
    "	.global ram_flag_poll\n"
    "ram_flag_poll:\n"
    "1:	mov.l	@r4, r0\n"
    "	tst	r0, r0\n"
    "	bt	1b\n"
    "	rts\n"
    "	nop\n"
    "	.text\n"
    "	.balign 4\n"
    "	.global flash_flag_poll\n"
    "flash_flag_poll:\n"
    "1:	mov.l	@r4, r0\n"
    "	tst	r0, r0\n"
    "	bt	1b\n"
    "	rts\n"
    "	nop\n"
    "	.global flash_pointer_poll\n"
    "flash_pointer_poll:\n"
    "1:	mov.l	@r5, r1\n"
    "	mov.l	@r1, r2\n"
    "	mov	r1, r3\n"
    "	not	r3, r3\n"
    "	mov	#16, r0\n"
    "	and	r0, r3\n"
    "	add	r3, r2\n"
    "	mov.l	r2, @r1\n"
    "	mov	#0, r2\n"
    "	mov	#0, r3\n"
    "	mov.l	@r4, r0\n"
    "	tst	r0, r0\n"
    "	bt	1b\n"
    "	rts\n"
    "	nop\n"
    "	.balign 4\n"
    "	.global flash_pointer\n"
    "flash_pointer:\n"
    "	.long	0x8C000230\n"
    "	.global timer_poll\n"
    "timer_poll:\n"
    "1:	mov.w	@r4, r0\n"
    "	shlr8	r0\n"
    "	tst	#1, r0\n"
    "	bt	1b\n"
    "	rts\n"
    "	nop\n"
    "	.global ram_count\n"
    "ram_count:\n"
    "1:	mov.l	@r4, r1\n"
    "	add	#1, r1\n"
    "	mov.l	r1, @r4\n"
    "	mov	#0, r1\n"
    "	bra	1b\n"
    "	nop\n"
    "	.global write_restore\n"
    "write_restore:\n"
    "1:	mov	#5, r1\n"
    "	mov.l	r1, @r4\n"
    "	mov	#0, r1\n"
    "	mov.l	r1, @r4\n"
    "	bra	1b\n"
    "	nop\n"
    "	.global long_loop\n"
    "long_loop:\n"
    "1:	mov.w	3f, r2\n"
    "2:	dt	r2\n"
    "	bf	2b\n"
    "	bra	1b\n"
    "	nop\n"
    "3:	.word	3000\n"
    "	.balign 4\n"
    "	.global sleep_loop\n"
    "sleep_loop:\n"
    "1:	sleep\n"
    "	bra	1b\n"
    "	nop\n");

extern const char _vectors[];

void guest_exception(uint32_t expevt) {
    OTHER = expevt;
    for (;;) sleep_until_interrupt();
}

void guest_interrupt(uint32_t intevt) {
    const uint32_t mode = MODE;
    if (intevt == 0x240) {
        if (mode == 1 || mode == 2 || mode == 8 || mode == 9) FLAG = 1;
        return;
    }
    OTHER = OTHER + 1;
}

static void flag_rounds(void (*poll)(volatile uint32_t*)) {
    for (;;) {
        poll(&FLAG);
        FLAG = 0;
        ROUNDS = ROUNDS + 1;
    }
}

int main(void) {
    set_vbr(_vectors);
    const uint32_t mode = MODE;
    if (mode == 3) {
        TSTR = 0;
        TCOR(0) = 2999;
        TCNT(0) = 2999;
        TCR(0) = 0;
        TSTR = 1;
    }
    if (mode == 8) {
        DMA_SAR(0) = 0;
        DMA_DAR(0) = 0x8C200000;
        DMA_TCR(0) = 3000;
        DMA_CHCR(0) = 0x4031;
        DMA_SAR(1) = 0x8C300000;
        DMA_DAR(1) = 0;
        DMA_TCR(1) = 500;
        DMA_CHCR(1) = 0x1031;
        DMA_OR = 1;
    }
    set_sr(get_sr() & ~0x100000F0u);
    switch (mode) {
        case 1:
        case 8:
            flag_rounds(ram_flag_poll);
        case 2:
            flag_rounds(flash_flag_poll);
        case 9:
            WORD(24) = (uint32_t)&flash_pointer;
            for (;;) {
                flash_pointer_poll(&FLAG, &flash_pointer);
                FLAG = 0;
                ROUNDS = ROUNDS + 1;
            }
        case 3:
            for (;;) {
                timer_poll(&TCR(0));
                TCR(0) = 0;
                ROUNDS = ROUNDS + 1;
            }
        case 4:
            ram_count(&WORD(12));
        case 5:
            write_restore(&WORD(16));
        case 6:
            long_loop();
        case 7:
            sleep_loop();
    }
    for (;;) sleep_until_interrupt();
}
