/* Register access for the guest programs. */
#ifndef GUEST_H
#define GUEST_H
#include <stdint.h>

#define REG8(a) (*(volatile uint8_t*)(a))
#define REG16(a) (*(volatile uint16_t*)(a))
#define REG32(a) (*(volatile uint32_t*)(a))

#define IPRA REG16(0xFFD00004)
#define TSTR REG8(0xFFD80004)
#define TCOR(k) REG32(0xFFD80008 + 12 * (k))
#define TCNT(k) REG32(0xFFD8000C + 12 * (k))
#define TCR(k) REG16(0xFFD80010 + 12 * (k))
#define TCR_UNF 0x0100
#define TCR_UNIE 0x0020

static inline uint32_t get_sr(void) {
    uint32_t sr;
    __asm__ volatile("stc sr, %0" : "=r"(sr));
    return sr;
}
static inline void set_sr(uint32_t sr) { __asm__ volatile("ldc %0, sr" : : "r"(sr) : "memory"); }
static inline void set_vbr(const void* vbr) { __asm__ volatile("ldc %0, vbr" : : "r"(vbr)); }
static inline void sleep_until_interrupt(void) { __asm__ volatile("sleep" : : : "memory"); }

/* Called from the vectors with EXPEVT or INTEVT. */
void guest_exception(uint32_t expevt);
void guest_interrupt(uint32_t intevt);

#endif
