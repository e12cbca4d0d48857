/* The ZOA program of the test OS, loaded and played through the host port;
   the program and its stores are dsp_program.h's. */
#include "dsp.h"

#include "dsp_program.h"
#include "guest.h"

static void run_stores(const struct dsp_store* stores, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t address = DSP_HOST_PORT + stores[i].offset;
        if (stores[i].width == 1)
            REG8(address) = (uint8_t)stores[i].value;
        else
            REG32(address) = stores[i].value;
    }
}

void dsp_init(void) {
    struct dsp_store stores[DSP_MAX_STORES];
    run_stores(stores, dsp_load_stores(stores));
}

uint32_t dsp_increment(int note, int coarse, int fine) { return dsp_note_increment(note, coarse, fine); }

void dsp_voice(unsigned v, uint32_t increment, int sounding) {
    if (v >= DSP_VOICES) return;
    struct dsp_store stores[8];
    run_stores(stores, dsp_voice_stores(stores, v, increment, sounding));
}
