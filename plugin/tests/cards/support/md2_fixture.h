#pragma once
// An MD-2 image of varied values for the screenshots and the benchmark.
#include <cstring>

#include "plugin/native_ui.h"

namespace card_test {

// An MD-2 patch with a name, tempo 128.0, both oscillators and the growl
// on, boosted and cut EQ bands, every effect on and levels spread out.
inline kwo_plugin::native_ui::Bytes md2_varied() {
    kwo_plugin::native_ui::Bytes b(654, 0);
    const char* name = "VOX CHOIR 1";
    std::memcpy(&b[1], name, std::strlen(name));
    b[0] = 3;
    b[13] = 0, b[14] = 5, b[15] = 0, b[16] = 0;  // 1280
    b[47] = b[48] = b[49] = 1;
    b[50] = 7, b[51] = 96, b[52] = 30, b[53] = 60;
    b[182] = 2, b[183] = 88, b[184] = 40;
    b[233] = 5, b[234] = 72;
    b[384] = 1, b[385] = 1, b[386] = 0, b[387] = 24, b[388] = 1, b[390] = 2, b[391] = 12, b[392] = 1,
    b[393] = 70;
    // OSC 1 and OSC 2.
    const uint8_t osc1[] = {110, 50, 64, 70, 40, 2, 80, 72, 3, 90, 58, 66};
    const uint8_t osc2[] = {90, 80, 76, 30, 50, 70, 1, 52, 60, 5, 40, 70, 60};
    b[397] = osc1[0], b[398] = osc1[1], b[399] = osc1[2];
    std::memcpy(&b[400], &osc1[3], 9);
    b[410] = 1;
    b[413] = osc2[0], b[414] = osc2[1], b[415] = osc2[2], b[416] = osc2[3];
    std::memcpy(&b[418], &osc2[4], 9);
    b[428] = 1, b[429] = 64, b[430] = 40, b[432] = 80, b[433] = 50;
    b[434] = 9, b[435] = 1, b[436] = 24;  // 400 Hz, Q 0.7, +9 dB
    b[437] = 20, b[438] = 3, b[439] = 6;  // 5k, Q 2.0, -9 dB
    b[440] = 100, b[442] = 70, b[443] = 10, b[444] = 60, b[445] = 50, b[446] = 64;
    b[512] = 1, b[514] = 70, b[515] = 50, b[516] = 90, b[517] = 1, b[518] = 100;
    b[520] = 80, b[522] = 40, b[524] = 64, b[526] = 72;
    b[640] = 90, b[641] = 20, b[642] = 110, b[646] = 30, b[647] = 60, b[648] = 1, b[649] = 10, b[650] = 25;
    b[651] = 40, b[652] = 9, b[653] = 64;
    return b;
}

}  // namespace card_test
