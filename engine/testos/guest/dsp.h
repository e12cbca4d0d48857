/* The ZOA program of the test OS: four sawtooth voices and the host input,
   mixed to both outputs. */
#ifndef TESTOS_DSP_H
#define TESTOS_DSP_H
#include <stdint.h>

#define DSP_VOICES 4u

/* Loads the program and its configuration through the host port; all voices silent. */
void dsp_init(void);
/* The phase increment of note `note` tuned by `coarse` semitones and `fine` cents. */
uint32_t dsp_increment(int note, int coarse, int fine);
/* Voice v plays at `increment` while `sounding`, else is silent. */
void dsp_voice(unsigned v, uint32_t increment, int sounding);

#endif
