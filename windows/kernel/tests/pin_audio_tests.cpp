// Port-class audio end to end: the port class's own client opens the wave
// filter's pins and moves their data from its service, as the system mixer
// does, and the unit plays and records through the engine.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "windows/kernel/tests/stream_test.h"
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
        ULONG step;
    };
    const Case cases[] = {{2, 7}, {1, 3}};  // a mono pin is heard on both channels
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        unit().take_played();
        Ramp ramp{c.step, 16, c.channels};
        PcPin* pin = open_pin(1, c.channels, 16);
        ASSERT_NE(pin, nullptr);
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
            int32_t expected0 = ramp.value(k, 0) << 8;
            int32_t expected1 = (c.channels == 2 ? ramp.value(k, 1) : ramp.value(k, 0)) << 8;
            if (left[i] != expected0 || right[i] != expected1) {
                ADD_FAILURE() << "frame " << k << ": " << left[i] << "," << right[i] << " instead of "
                              << expected0 << "," << expected1;
                wrong++;
            }
        }
    }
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
