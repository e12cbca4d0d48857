// The wave subdevice's miniport and streams as the port class calls them:
// the intersection, the format rules, the streams of each direction, their
// notification interval, positions and failures.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/ks_ids.h"
#include "windows/kernel/port_class_pin.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/wave_miniport.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_test {
namespace {

// A KSDATAFORMAT with its WAVEFORMATEX or WAVEFORMATEXTENSIBLE, FormatSize
// bytes long.
struct PinFormat {
    USHORT tag = WAVE_FORMAT_PCM;
    USHORT channels = 2;
    ULONG rate = 44100;
    USHORT bits = 16;
    int block_align = -1;  // -1: bits × channels / 8
    USHORT cb_size = 0;
    // 82 is the 64-byte KSDATAFORMAT plus the 18-byte WAVEFORMATEX, the smallest size the tests
    // expect to be accepted for a plain PCM tag.
    ULONG size = 82;
    GUID major = kKsTypeAudio, sub = kKsSubtypePcm, specifier = kKsSpecifierWaveFormatEx;
    // Written by bytes() for each format, but it lies past byte 82, so it reaches the driver only
    // when size is large enough to keep the extensible part.
    GUID extensible_sub = kKsSubtypePcm;

    // Starts from the plain defaults and changes what the longer structure needs: cbSize 22 is the
    // 40 bytes of WAVEFORMATEXTENSIBLE less the 18 of WAVEFORMATEX, and 104 is 64 + 40. Rate,
    // major format and both subformats stay the PCM defaults, so a case can spoil a single field
    // of an otherwise acceptable format.
    static PinFormat extensible(USHORT channels, USHORT bits) {
        PinFormat f;
        f.tag = WAVE_FORMAT_EXTENSIBLE;
        f.channels = channels;
        f.bits = bits;
        f.cb_size = 22;
        f.size = 104;
        return f;
    }
    // Lays out the whole extensible form first and then cuts it to FormatSize. The blob therefore
    // ends exactly where its header says, also for the deliberately short sizes 81 and 103.
    std::vector<uint8_t> bytes() const {
        // At least 104 bytes, so that both copies below fit even when size is smaller; the final
        // resize drops the excess.
        std::vector<uint8_t> out(std::max<size_t>(size, 104));
        // SampleSize and Flags stay 0. Formats built this way are accepted, so these tests do not
        // rely on the driver looking at either.
        KSDATAFORMAT header = {};
        header.FormatSize = size;
        header.MajorFormat = major;
        header.SubFormat = sub;
        header.Specifier = specifier;
        WAVEFORMATEXTENSIBLE wave = {};
        wave.Format.wFormatTag = tag;
        wave.Format.nChannels = channels;
        wave.Format.nSamplesPerSec = rate;
        wave.Format.wBitsPerSample = bits;
        // The cast covers both choices. With the default -1, 24 bits × 2 channels / 8 gives 6, and
        // 0 channels gives 0; a case that sets 3 gets a block align that contradicts its own bits
        // and channels.
        wave.Format.nBlockAlign = USHORT(block_align >= 0 ? block_align : bits * channels / 8);
        wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
        wave.Format.cbSize = cb_size;
        // The valid bits equal the container's, so a 24-bit format here is packed into 3 bytes per
        // sample, unlike the 24-in-32 format the intersection proposes.
        wave.Samples.wValidBitsPerSample = bits;
        wave.dwChannelMask = 3;
        wave.SubFormat = extensible_sub;
        std::memcpy(out.data(), &header, sizeof header);
        std::memcpy(out.data() + sizeof header, &wave, sizeof wave);
        out.resize(size);
        return out;
    }
};

// Each test gets a freshly plugged unit and calls its wave miniport directly, playing the port
// class's part. The tests also read the driver's own engine and settings state through device_, so
// they depend on both layouts.
class WaveStreamTest : public KernelTest {
  protected:
    // A fatal assertion here keeps the test body from running, so the tests use device_ and
    // miniport_ without checking them again.
    void SetUp() override {
        device_ = plug_running(1);
        ASSERT_NE(device_, nullptr);
        // Borrowed from the device's subdevice record: the fixture takes no reference and must not
        // release it.
        miniport_ = device_->Subdevices.Records[0].Created;
        ASSERT_NE(miniport_, nullptr);
    }
    // Holds the references that a successful NewStream hands out. There is no destructor, so a
    // test must call close() itself; copies share the same references, and only one of them may be
    // closed.
    struct Opened {
        NTSTATUS status = STATUS_PENDING;
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        // Skips null pointers, so it also works after a failed open, and clears them, so a second
        // call does nothing. The stream goes last, after the service group and DMA channel
        // obtained with it.
        void close() {
            if (group) group->Release();
            if (dma) dma->Release();
            if (stream) stream->Release();
            stream = nullptr;
            dma = nullptr;
            group = nullptr;
        }
    };
    // Opens pin 2 for recording and pin 1 for playback. The format blob dies when this returns, so
    // the stream may use it only during the NewStream call. The caller checks status; on success
    // it owns the three references.
    Opened open(bool capture, const PinFormat& format) {
        Opened o;
        std::vector<uint8_t> blob = format.bytes();
        o.status = miniport_->NewStream(&o.stream, nullptr, NonPagedPool, capture ? 2 : 1, capture,
                                        reinterpret_cast<PKSDATAFORMAT>(blob.data()), &o.dma, &o.group);
        return o;
    }
    DeviceContext* device_ = nullptr;
    MiniportWaveCyclic* miniport_ = nullptr;
};

// Runs both pins through the size protocol: length 0 asks for the size and gets the overflow
// status, 103 is one byte short, 104 fits exactly and 200 leaves room to spare.
TEST_F(WaveStreamTest, TheIntersectionAlwaysProposesThe24BitExtensibleFormat) {
    struct Case {
        ULONG pin;
        ULONG length;
        NTSTATUS status;
    };
    const Case cases[] = {{1, 0, STATUS_BUFFER_OVERFLOW}, {1, 103, STATUS_BUFFER_TOO_SMALL},
                          {1, 104, STATUS_SUCCESS},       {1, 200, STATUS_SUCCESS},
                          {2, 0, STATUS_BUFFER_OVERFLOW}, {2, 103, STATUS_BUFFER_TOO_SMALL},
                          {2, 104, STATUS_SUCCESS},       {2, 200, STATUS_SUCCESS}};
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport_->GetDescription(&filter), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin << " length " << c.length);
        // The pin's own range is passed as both sides of the intersection, so the two always match
        // and only the buffer length decides the status.
        PKSDATARANGE own = filter->Pins[c.pin].KsPinDescriptor.DataRanges[0];
        // The 0xA5 fill shows what was written: a refused call must leave byte 0 alone, and a
        // successful one must stop before byte 104.
        std::vector<uint8_t> result(200, 0xA5);
        ULONG length = 0;
        EXPECT_EQ(miniport_->DataRangeIntersection(c.pin, own, own, c.length, result.data(), &length),
                  c.status);
        // The needed size is reported for refused lengths too, so a caller can allocate 104 bytes
        // and ask again.
        EXPECT_EQ(length, 104u);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(result[0], 0xA5);
            continue;
        }
        EXPECT_EQ(result[104], 0xA5);  // nothing past the format
        WaveFormatBlock block;
        // The proposal goes back through the driver's own format check, so the intersection cannot
        // offer a format that the check would then refuse.
        ASSERT_EQ(CheckWaveFormat(reinterpret_cast<PKSDATAFORMAT>(result.data()), 2, 44100, &block),
                  STATUS_SUCCESS);
        EXPECT_EQ(block.FormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(block.Channels, 2);
        // Two channels in 32-bit containers make 8 bytes a frame; only 24 bits of each container
        // are valid, as checked below.
        EXPECT_EQ(block.BlockAlign, 8);
        EXPECT_EQ(block.BitsPerSample, 32);
        KSDATAFORMAT header;
        WAVEFORMATEXTENSIBLE wave;
        std::memcpy(&header, result.data(), sizeof header);
        std::memcpy(&wave, result.data() + sizeof header, sizeof wave);
        EXPECT_EQ(header.SampleSize, 8u);
        EXPECT_EQ(wave.Samples.wValidBitsPerSample, 24);
        EXPECT_EQ(wave.dwChannelMask, 3u);
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, 8u * 44100);
        EXPECT_EQ(wave.Format.cbSize, 22);
    }
}

TEST_F(WaveStreamTest, FormatsThroughNewStreamAndSetFormat) {
    // Takes the format by value, so each change applies to a copy and plain keeps its defaults for
    // the other cases.
    auto with = [](PinFormat f, auto change) {
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        PinFormat format;
        NTSTATUS status;
        ULONG buffer;  // of an accepted format
    };
    const PinFormat plain;
    const Case cases[] = {
        {"16-bit stereo PCM", plain, STATUS_SUCCESS, 17640},
        {"24-bit stereo extensible", PinFormat::extensible(2, 24), STATUS_SUCCESS, 26448},
        {"32-bit stereo PCM", with(plain, [](PinFormat& f) { f.bits = 32; }), STATUS_SUCCESS, 35280},
        {"16-bit mono, at the smallest buffer", with(plain, [](PinFormat& f) { f.channels = 1; }),
         STATUS_SUCCESS, 14400},
        {"48,000 Hz", with(plain, [](PinFormat& f) { f.rate = 48000; }), STATUS_INVALID_PARAMETER, 0},
        {"another major format", with(plain, [](PinFormat& f) { f.major = kKsCategoryAudio; }),
         STATUS_INVALID_PARAMETER, 0},
        {"another subformat", with(plain, [](PinFormat& f) { f.sub = kKsSubtypeAnalog; }),
         STATUS_INVALID_PARAMETER, 0},
        {"another specifier", with(plain, [](PinFormat& f) { f.specifier = kKsSpecifierNone; }),
         STATUS_INVALID_PARAMETER, 0},
        {"FormatSize 81", with(plain, [](PinFormat& f) { f.size = 81; }), STATUS_INVALID_PARAMETER, 0},
        {"extensible at FormatSize 103",
         with(PinFormat::extensible(2, 24), [](PinFormat& f) { f.size = 103; }), STATUS_INVALID_PARAMETER, 0},
        {"tag 3 (float)", with(plain, [](PinFormat& f) { f.tag = 3; }), STATUS_INVALID_PARAMETER, 0},
        {"block align 3", with(plain, [](PinFormat& f) { f.block_align = 3; }), STATUS_INVALID_PARAMETER, 0},
        {"8 bits", with(plain, [](PinFormat& f) { f.bits = 8; }), STATUS_INVALID_PARAMETER, 0},
        {"extensible cbSize 21", with(PinFormat::extensible(2, 24), [](PinFormat& f) { f.cb_size = 21; }),
         STATUS_INVALID_PARAMETER, 0},
        {"extensible float subformat",
         with(PinFormat::extensible(2, 32), [](PinFormat& f) { f.extensible_sub = kKsSubtypeAnalog; }),
         STATUS_INVALID_PARAMETER, 0},
        {"0 channels", with(plain, [](PinFormat& f) { f.channels = 0; }), STATUS_INVALID_PARAMETER, 0},
        {"3 channels", with(plain, [](PinFormat& f) { f.channels = 3; }), STATUS_INVALID_PARAMETER, 0},
    };
    // The same table must hold for both directions, buffer sizes included.
    for (bool capture : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (capture ? " (recording)" : " (playback)"));
            Opened o = open(capture, c.format);
            EXPECT_EQ(o.status, c.status);
            if (c.status != STATUS_SUCCESS) {
                EXPECT_EQ(o.stream, nullptr);
                // SetFormat of an open stream refuses the same format.
                Opened base = open(capture, plain);
                // This open also shows that the refused one did not occupy the pin, since a second
                // stream in the same direction would be refused.
                ASSERT_EQ(base.status, STATUS_SUCCESS);
                std::vector<uint8_t> blob = c.format.bytes();
                EXPECT_EQ(base.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(blob.data())), c.status);
                // Must come before the next case, which opens the same direction again.
                base.close();
                continue;
            }
            EXPECT_EQ(o.dma->BufferSize(), c.buffer);
            EXPECT_NE(o.dma->SystemAddress(), nullptr);
            // The buffer must hold whole frames: 26,448 bytes are 4,408 frames of 6 bytes,
            // slightly under the 26,460 bytes of a tenth of a second.
            EXPECT_EQ(o.dma->BufferSize() % (c.format.bits * c.format.channels / 8), 0u);
            std::vector<uint8_t> blob = c.format.bytes();
            EXPECT_EQ(o.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(blob.data())), STATUS_SUCCESS);
            o.close();
        }
    }
    // Every successful open above was closed, so any attachment left over is a leak.
    EXPECT_EQ(device_->Engine.AttachCount, 0);
}

TEST_F(WaveStreamTest, OneStreamPerDirectionAndNoFormatChangeWhileRunning) {
    Opened first = open(false, PinFormat());
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    // The refused open yields nothing to release, so its result can be dropped. The playback slot
    // stays with the first stream.
    EXPECT_EQ(open(false, PinFormat()).status, STATUS_INVALID_PARAMETER);
    // Opens while playback is still held: the limit of one stream applies to each direction
    // separately.
    Opened recording = open(true, PinFormat());
    EXPECT_EQ(recording.status, STATUS_SUCCESS);
    std::vector<uint8_t> wide = PinFormat::extensible(2, 24).bytes();
    EXPECT_EQ(first.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(first.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(wide.data())),
              STATUS_INVALID_DEVICE_REQUEST);
    // Pausing is enough to make the format changeable again; the stream need not be stopped or
    // reopened.
    EXPECT_EQ(first.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(first.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(wide.data())), STATUS_SUCCESS);
    // The accepted change reaches the engine's pin: 24 bits × 2 channels / 8 is 6, where the
    // stream opened with 4.
    EXPECT_EQ(device_->Engine.PlaybackPin.Format.BlockAlign, 6);
    first.close();
    Opened second = open(false, PinFormat());
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    second.close();
    recording.close();
    EXPECT_EQ(device_->Engine.AttachCount, 0);
}

// SetNotificationFreq is asked for 10 each time, yet the answer follows the active BufSize: 7
// gives 10, 0 gives 1 and 4 gives 3. The one stream stays open throughout, so the value must be
// looked up at the call and not kept from the open.
TEST_F(WaveStreamTest, NotificationIntervalIsTheActiveTransferLength) {
    struct Case {
        LONG buf_size;
        ULONG interval;
    };
    const Case cases[] = {{7, 10}, {0, 1}, {4, 3}};
    Opened o = open(false, PinFormat());
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    for (const Case& c : cases) {
        SettingsBlock* settings = device_->Settings.Settings;
        {
            // The lock guards the active settings; the inner braces release it before the stream
            // is called.
            SpinLockGuard lock(&settings->Lock);
            settings->Active.BufSize = c.buf_size;
        }
        ULONG frame_size = 0;
        EXPECT_EQ(o.stream->SetNotificationFreq(10, &frame_size), c.interval) << c.buf_size;
        // Integer division drops partial frames before the 4 bytes per frame are applied: an
        // interval of 3 gives 132 frames, not 132.3, and so 528 bytes; 10 gives 441 frames and
        // 1,764 bytes.
        EXPECT_EQ(frame_size, 4 * (c.interval * 44100 / 1000)) << c.buf_size;
    }
    o.close();
}

// The expected values fix the order of the arithmetic. For 6-byte frames, 10,000,000 / 6 is cut to
// 1,666,666 first, so 264,600 × 1,666,666 / 44,100 gives 9,999,996; multiplying first would give a
// full 10,000,000.
TEST_F(WaveStreamTest, NormalizedPositionsAreInHundredNanosecondUnits) {
    struct Case {
        PinFormat format;
        LONGLONG position;
        LONGLONG normalized;
    };
    PinFormat wide = PinFormat::extensible(2, 24);
    const Case cases[] = {
        {PinFormat(), 176400, 10000000},  // one second of 16-bit stereo
        {PinFormat(), 4, 226},            // one frame: 2,500,000 / 44,100, rounded down
        {wide, 264600, 9999996},  // one second of 24-bit stereo: 1,666,666 per byte, the division first
        {wide, 6, 226},
    };
    for (const Case& c : cases) {
        Opened o = open(false, c.format);
        ASSERT_EQ(o.status, STATUS_SUCCESS);
        // The call rewrites the position in place, so it works on a copy and the case keeps its
        // input for the failure message.
        LONGLONG position = c.position;
        EXPECT_EQ(o.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.normalized) << c.position;
        o.close();
    }
}

// Makes one step of opening a stream fail at a time, then checks that the open is fully undone: no
// pointers returned, nothing attached, no client buffer and no pool block left behind.
TEST_F(WaveStreamTest, AFailedBufferOrStreamStartLeavesNothingAttached) {
    struct Case {
        const char* name;
        std::function<void(KernelTest&)> fail;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"the client buffer cannot be allocated",
         [](KernelTest& t) { t.kernel().fail_pool_allocation(1, kTvkdTag); }, STATUS_INVALID_PARAMETER},
        {"the stream cannot be allocated",
         [](KernelTest& t) { t.kernel().fail_pool_allocation(1, kPortClassStreamTag); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"the unit refuses the streaming alternate setting",
         [](KernelTest& t) { t.session_->unit(1)->fail_control_request(1); }, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arms the failure before the open, which is the call that runs into it.
        c.fail(*this);
        size_t blocks = 0;
        // Sums the blocks of all tags, so a leak shows up whichever allocation it came from.
        for (const winsim::PoolTag& tag : kernel().pool()) blocks += tag.blocks;
        Opened o = open(false, PinFormat());
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.stream, nullptr);
        EXPECT_EQ(o.dma, nullptr);
        EXPECT_EQ(device_->Engine.AttachCount, 0);
        EXPECT_EQ(device_->Engine.PlaybackPin.BufferBase, nullptr);
        size_t after = 0;
        for (const winsim::PoolTag& tag : kernel().pool()) after += tag.blocks;
        EXPECT_EQ(after, blocks);
        // And the pin opens afterwards.
        Opened again = open(false, PinFormat());
        // Success here shows that the armed failure was used up by the first open and that the
        // playback direction was given back.
        EXPECT_EQ(again.status, STATUS_SUCCESS);
        // Frees the pin for the next case, which counts its blocks from a closed state.
        again.close();
    }
}

}  // namespace
}  // namespace tvkd_test
