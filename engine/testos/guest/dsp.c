/* Stand-in until the ZOA program lands: no sound. */
#include "dsp.h"

void dsp_init(void) {}
uint32_t dsp_increment(int note, int coarse, int fine) {
    (void)note;
    (void)coarse;
    (void)fine;
    return 0;
}
void dsp_voice(unsigned v, uint32_t increment, int sounding) {
    (void)v;
    (void)increment;
    (void)sounding;
}
