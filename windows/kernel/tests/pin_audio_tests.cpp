// Port-class audio end to end: the port class's own client opens the wave
// filter's pins and moves their data from its service, as the system mixer
// does, and the unit plays and records through the engine.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "windows/kernel/tests/stream_test.h"
#include "windows/kernel/tools/sim_portclass.h"
#include "windows/kernel/wave_miniport.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

// The ramp of a render source: frame k carries channel 0 = (k × step) mod
// 2^(bits − 1) and channel 1 = 2^(bits − 1) − 1 − that.
struct Ramp {
    ULONG step;
    ULONG bits;
    ULONG channels;

    LONG value(ULONG frame, int channel) const {
        LONG top = LONG(1) << (bits - 1);
        LONG first = LONG((uint64_t(frame) * step) % uint64_t(top));
        return channel == 0 ? first : top - 1 - first;
    }
    static VOID Fill(PVOID context, PUCHAR data, ULONG index, ULONG bytes) {
        const Ramp& ramp = *static_cast<const Ramp*>(context);
        ULONG width = ramp.bits / 8, block = width * ramp.channels;
        for (ULONG at = 0; at < bytes; at++) {
            ULONG byte = index + at;
            ULONG frame = byte / block, channel = byte % block / width, part = byte % width;
            data[at] = UCHAR(uint32_t(ramp.value(frame, int(channel))) >> (8 * part));
        }
    }
};

class PinAudioTest : public StreamTest {
  protected:
    void SetUp() override { plug_unit(); }
    PcPin* open_pin(ULONG pin, USHORT channels, USHORT bits) {
        std::vector<uint8_t> format = tvkd_sim::pcm_data_format(channels, bits);
        PcPin* opened = nullptr;
        EXPECT_EQ(PcOpenPin(function_device(1), u"Wave1-1", pin,
                            reinterpret_cast<PKSDATAFORMAT>(format.data()), &opened),
                  STATUS_SUCCESS);
        return opened;
    }
    // The played frames' samples of a channel, from the first frame that
    // carries sound.
    std::vector<int32_t> played(int channel) {
        std::vector<int32_t> out;
        bool sound = false;
        for (const winsim::PlayedPacket& packet : unit().played()) {
            for (ULONG f = 0; f < packet.frames(); f++) {
                sound = sound || packet.sample(f, 0) != 0 || packet.sample(f, 1) != 0;
                if (sound) out.push_back(packet.sample(f, channel));
            }
        }
        return out;
    }
};

TEST_F(PinAudioTest, ARenderPinPlaysEverySampleInOrderAcrossBufferWraps) {
    struct Case {
        USHORT channels;
        USHORT bits;
        ULONG step;
        bool set_after_16;  // the format set on a stopped 16-bit stereo pin
    };
    const Case cases[] = {
        {2, 16, 7, false},
        {1, 16, 3, false},  // a mono pin is heard on both channels
        {2, 24, 1021, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels of " << c.bits << " bits");
        unit().take_played();
        Ramp ramp{c.step, c.bits, c.channels};
        PcPin* pin = open_pin(1, c.set_after_16 ? 2 : c.channels, c.set_after_16 ? 16 : c.bits);
        ASSERT_NE(pin, nullptr);
        if (c.set_after_16) {
            std::vector<uint8_t> format = tvkd_sim::pcm_data_format(c.channels, c.bits);
            ASSERT_EQ(PcSetPinFormat(pin, reinterpret_cast<PKSDATAFORMAT>(format.data())), STATUS_SUCCESS);
        }
        PcSetPinData(pin, Ramp::Fill, &ramp);
        ASSERT_EQ(PcSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
        clock(2000);
        PcClosePin(pin);
        std::vector<int32_t> left = played(0), right = played(1);
        // 2 s through buffers of about 100 ms each.
        ASSERT_GT(left.size(), 80000u);
        // A mono ramp's frame 0 is silence: the sound starts at its frame 1.
        size_t first = c.channels == 1 ? 1 : 0;
        size_t wrong = 0;
        for (size_t i = 0; i < left.size() && wrong < 5; i++) {
            ULONG k = ULONG(i + first);
            int shift = 24 - c.bits;
            int32_t expected0 = ramp.value(k, 0) << shift;
            int32_t expected1 = (c.channels == 2 ? ramp.value(k, 1) : ramp.value(k, 0)) << shift;
            if (left[i] != expected0 || right[i] != expected1) {
                ADD_FAILURE() << "frame " << k << ": " << left[i] << "," << right[i] << " instead of "
                              << expected0 << "," << expected1;
                wrong++;
            }
        }
    }
}

// The capture pin's bytes as the port class's client took them.
VOID Keep(PVOID context, PUCHAR data, ULONG, ULONG bytes) {
    static_cast<std::vector<uint8_t>*>(context)->insert(static_cast<std::vector<uint8_t>*>(context)->end(),
                                                        data, data + bytes);
}

TEST_F(PinAudioTest, A24BitCapturePinReceivesTheUnitsCaptureFrameForFrame) {
    std::vector<uint8_t> taken;
    PcPin* pin = open_pin(2, 2, 24);
    ASSERT_NE(pin, nullptr);
    PcSetPinData(pin, Keep, &taken);
    ASSERT_EQ(PcSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    clock(1000);
    PcClosePin(pin);
    ASSERT_GT(taken.size() / 6, 40000u);
    auto sample = [&](size_t frame, int channel) {
        const uint8_t* at = taken.data() + frame * 6 + channel * 3;
        return uint32_t(at[0] | at[1] << 8 | at[2] << 16);
    };
    // The unit's sawtooths: 0x2B7 and 0x5A3 a frame, so that a lost, repeated
    // or swapped frame shows.
    size_t wrong = 0;
    for (size_t f = 0; f + 1 < taken.size() / 6 && wrong < 5; f++) {
        uint32_t step0 = (sample(f + 1, 0) - sample(f, 0)) & 0xFFFFFF,
                 step1 = (sample(f + 1, 1) - sample(f, 1)) & 0xFFFFFF;
        if (step0 != 0x2B7 || step1 != 0x5A3) {
            ADD_FAILURE() << "frame " << f << ": steps " << step0 << " and " << step1;
            wrong++;
        }
    }
    uint32_t index = sample(0, 0) / 0x2B7;  // the first frame's place in the unit's signal
    EXPECT_EQ(sample(0, 0), uint32_t(winsim::UsbUnit::capture_sample(0, index)) & 0xFFFFFF);
    EXPECT_EQ(sample(0, 1), uint32_t(winsim::UsbUnit::capture_sample(1, index)) & 0xFFFFFF);
}

TEST_F(PinAudioTest, NotifyComesOncePerCycleWhileRunningOnly) {
    PcPin* pin = open_pin(1, 2, 16);
    ASSERT_NE(pin, nullptr);
    auto notifies = [] { return PcGetRecord()->Counts[PcFunctionNotify]; };
    ULONG before = notifies();
    clock(100);
    EXPECT_EQ(notifies(), before);  // stopped
    ASSERT_EQ(PcSetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    size_t cycles_before = playbacks().size();
    before = notifies();
    clock(100);
    EXPECT_EQ(notifies() - before, playbacks().size() - cycles_before);
    ASSERT_EQ(PcSetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    before = notifies();
    clock(100);
    EXPECT_EQ(notifies(), before);
    ULONG bytes = 0;
    LONGLONG normalized = 0;
    EXPECT_EQ(PcPinPosition(pin, &bytes, &normalized), STATUS_SUCCESS);
    EXPECT_EQ(normalized, LONGLONG(bytes) * (10000000 / 4) / 44100);
    PcClosePin(pin);
}

}  // namespace
}  // namespace tvkd_test
