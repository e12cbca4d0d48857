/* Register access for the guest programs. */
#ifndef GUEST_H
#define GUEST_H
#include <stdint.h>

/* The volatile cast makes each use a real bus access in program order; the macro's width must
   match the register's, as both 8-bit and 16-bit registers are used here. */
#define REG8(a) (*(volatile uint8_t*)(a))
#define REG16(a) (*(volatile uint16_t*)(a))
#define REG32(a) (*(volatile uint32_t*)(a))

#define IPRA REG16(0xFFD00004)
#define TSTR REG8(0xFFD80004)
/* Timer channels lie 12 bytes apart, so TCOR(1) is 0xFFD80014. */
#define TCOR(k) REG32(0xFFD80008 + 12 * (k))
#define TCNT(k) REG32(0xFFD8000C + 12 * (k))
#define TCR(k) REG16(0xFFD80010 + 12 * (k))
#define TCR_UNF 0x0100
#define TCR_UNIE 0x0020

/* SCI (MIDI) and SCIF (front panel). */
#define SCSMR1 REG8(0xFFE00000)
#define SCBRR1 REG8(0xFFE00004)
#define SCSCR1 REG8(0xFFE00008)
#define SCTDR1 REG8(0xFFE0000C)
#define SCSSR1 REG8(0xFFE00010)
#define SCRDR1 REG8(0xFFE00014)
#define SCSSR1_TDRE 0x80
#define SCSSR1_RDRF 0x40
#define SCSMR2 REG16(0xFFE80000)
#define SCBRR2 REG8(0xFFE80004)
#define SCSCR2 REG16(0xFFE80008)
#define SCFTDR2 REG8(0xFFE8000C)
#define SCFSR2 REG16(0xFFE80010)
#define SCFRDR2 REG8(0xFFE80014)
#define SCFSR2_TDFE 0x20
#define SCFSR2_DR 0x01

/* DMA controller. */
#define SAR(n) REG32(0xFFA00000 + 16 * (n))
#define DAR(n) REG32(0xFFA00004 + 16 * (n))
#define DMATCR(n) REG32(0xFFA00008 + 16 * (n))
/* DMA channels lie 16 bytes apart, so CHCR(2) is 0xFFA0002C. */
#define CHCR(n) REG32(0xFFA0000C + 16 * (n))
#define DMAOR REG32(0xFFA00040)
#define IPRC REG16(0xFFD0000C)

static inline uint32_t get_sr(void) {
    uint32_t sr;
    __asm__ volatile("stc sr, %0" : "=r"(sr));
    return sr;
}
/* The memory clobber keeps the compiler from moving memory accesses across the point where
   interrupts may open. */
static inline void set_sr(uint32_t sr) { __asm__ volatile("ldc %0, sr" : : "r"(sr) : "memory"); }
static inline void set_vbr(const void* vbr) { __asm__ volatile("ldc %0, vbr" : : "r"(vbr)); }
/* A handler may have changed memory by the time this returns, so the clobber forces values to be
   loaded again. */
static inline void sleep_until_interrupt(void) { __asm__ volatile("sleep" : : : "memory"); }

/* Called from the vectors with EXPEVT or INTEVT. */
void guest_exception(uint32_t expevt);
void guest_interrupt(uint32_t intevt);

#endif
