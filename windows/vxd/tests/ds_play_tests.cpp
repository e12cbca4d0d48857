// A DirectSound primary buffer played through the unit: Tvds6360's driver
// object as DirectSound drives it, the 98/ME kernel core reading the sound
// buffer straight from memory, the simulated unit taking the samples.
#include "windows/vxd/ds_driver.h"
#include "windows/vxd/tests/vxd_test.h"

namespace tvds_test {
namespace {

using namespace tvds;

TEST_F(VxdTest, ADirectSoundBufferPlaysThroughTheUnit) {
    plug();
    ASSERT_EQ(call(0x3825, 0, 0, 7), 1u);
    ASSERT_EQ(system().ds_drivers().size(), 1u);
    auto* ds = static_cast<DsDriver*>(system().ds_drivers()[0]);
    ASSERT_EQ(ds->Table->Open(ds), DS_OK);
    const DsWaveFormat format = {1, 2, 44100, 176400, 4, 16};
    uint32_t size = 17640;
    uint8_t* buffer = nullptr;
    void* object = nullptr;
    ASSERT_EQ(ds->Table->CreateSoundBuffer(ds, &format, 0, 0, &size, &buffer, &object), DS_OK);
    auto* sound = static_cast<DsDriverBuffer*>(object);
    // Every frame: left 0x1234, right -0x0800.
    for (uint32_t at = 0; at < size; at += 4) {
        int16_t left = 0x1234, right = -0x0800;
        std::memcpy(buffer + at, &left, 2);
        std::memcpy(buffer + at + 2, &right, 2);
    }
    ASSERT_EQ(sound->Table->Play(sound, 0, 0, DSBPLAY_LOOPING), DS_OK);
    winsim::UsbUnit unit = winsim::UsbBus::of(kernel_).units()[0];
    unit.take_played();
    kernel_.advance_settled(300 * winsim::kMillisecond);
    uint64_t frames = 0, matching = 0;
    for (const winsim::PlayedPacket& packet : unit.take_played()) {
        for (ULONG f = 0; f < packet.frames(); ++f) {
            ++frames;
            if (packet.sample(f, 0) == 0x1234 << 8 && packet.sample(f, 1) == -0x0800 * 256) ++matching;
        }
    }
    EXPECT_GT(frames, 0u);
    EXPECT_GT(matching, frames / 2) << "the buffer's samples reach the unit";
    uint32_t play = 0, write = 0;
    EXPECT_EQ(sound->Table->GetPosition(sound, &play, &write), DS_OK);
    EXPECT_LT(play, size);
    EXPECT_EQ(sound->Table->Stop(sound), DS_OK);
    EXPECT_EQ(sound->Table->Release(sound), 0u);
    EXPECT_EQ(ds->Table->Close(ds), DS_OK);
    EXPECT_EQ(call(0x3826, 0, 0, 7), 1u);
}

}  // namespace
}  // namespace tvds_test
