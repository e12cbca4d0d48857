// Tvds6360's DirectSound driver objects, called as DirectSound calls them,
// against the 98/ME kernel core's DirectSound requests.
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/vxd/ds_driver.h"
#include "windows/vxd/tests/vxd_test.h"

namespace tvds_test {
namespace {

using namespace tvds;

// Plays DirectSound's part: a unit is added through the API, and the driver object that gets
// registered is then called through its table. The calls nest as add, Open, CreateSoundBuffer,
// then buffer Release, Close and remove, and the fixture's helpers keep that order. Driver and
// kernel meet in the page at Shared, where the tests write the kernel's fields by offset: block
// align at 12, lead at 24, play position at 40 and playing flag at 44. Most expectations are read
// from that page, the requests sent, or the simulated system's counts of pages, heap blocks and
// loads.
constexpr DsWaveFormat kStereo16 = {1, 2, 44100, 176400, 4, 16};

class DsTest : public VxdTest {
  protected:
    // The unit plugged and added with devnode 7: its registered driver.
    DsDriver* add(int32_t number = 0) {
        plug();
        EXPECT_EQ(call(0x3825, 0, 0, 7, 0, static_cast<uint16_t>(number)), 1u);
        EXPECT_EQ(system().ds_drivers().size(), 1u);
        // DirectSound would get this same pointer, so the tests work on the registered object
        // itself.
        return system().ds_drivers().empty() ? nullptr : static_cast<DsDriver*>(system().ds_drivers()[0]);
    }
    void remove() { EXPECT_EQ(call(0x3826, 0, 0, 7), 1u); }
    // Opened with a 16-bit stereo buffer of the size asked.
    DsDriverBuffer* create(DsDriver* ds, uint32_t* size) {
        // Opens the driver as well, so a test must not call Open before create: a second Open is
        // refused.
        EXPECT_EQ(ds->Table->Open(ds), DS_OK);
        uint8_t* buffer = nullptr;
        void* object = nullptr;
        EXPECT_EQ(ds->Table->CreateSoundBuffer(ds, &kStereo16, 0, 0, size, &buffer, &object), DS_OK);
        // Kept because Lock answers with pointers into this memory, and the tests turn those into
        // offsets.
        buffer_ = buffer;
        return static_cast<DsDriverBuffer*>(object);
    }
    // Undoes create and add in reverse order. A null buffer means that none was made or that the
    // test has released it already. The 0 expected from Release shows that no other reference to
    // the buffer was left.
    void finish(DsDriver* ds, DsDriverBuffer* buffer) {
        if (buffer) {
            EXPECT_EQ(buffer->Table->Release(buffer), 0u);
        }
        EXPECT_EQ(ds->Table->Close(ds), DS_OK);
        remove();
    }
    uint32_t word(DsDriver* ds, size_t at) {
        uint32_t v;
        std::memcpy(&v, ds->Shared + at, 4);
        return v;
    }
    void set_word(DsDriver* ds, size_t at, uint32_t v) { std::memcpy(ds->Shared + at, &v, 4); }

    uint8_t* buffer_ = nullptr;
};

TEST_F(DsTest, SizesAreWholeTwelveByteFramesBetweenTheBounds) {
    struct Size {
        uint32_t asked, made;
    };
    // The size is cut to a multiple of 12 and held between 14400 and 131064. 20000 gives 1666
    // times 12, or 19992; 14399 would give 14388 and is raised to 14400; 131072 would give 10922
    // times 12, which is the upper bound itself. 0xFFFFFFFF shows that the rounding does not
    // overflow.
    for (Size s : {Size{0, 14400}, Size{20000, 19992}, Size{200000, 131064}, Size{14399, 14400},
                   Size{14412, 14412}, Size{131064, 131064}, Size{131072, 131064}, Size{0xFFFFFFFF, 131064}}) {
        EXPECT_EQ(DsBufferSize(s.asked), s.made) << s.asked;
    }
    DsDriver* ds = add();
    uint32_t size = 20000;
    DsDriverBuffer* buffer = create(ds, &size);
    EXPECT_EQ(size, 19992u);
    // The kernel finds the sound buffer through the block: its flat address at 28 and the size
    // made, not the size asked, at 32.
    EXPECT_EQ(word(ds, 28), FlatOf(buffer_));
    EXPECT_EQ(word(ds, 32), 19992u);
    finish(ds, buffer);
}

// CreateSoundBuffer's refusals and its request.
struct FormatCase {
    const char* name;
    DsWaveFormat format;
    // The three bits tried, 0x20, 0x40 and 0x80, together make up kDsControlFlags.
    uint32_t flags;
    HRESULT result;
};

// clang-format off
const FormatCase kFormats[] = {
    {"16-bit stereo", {1, 2, 44100, 176400, 4, 16}, 0, DS_OK},
    {"8-bit mono", {1, 1, 44100, 44100, 1, 8}, 0, DS_OK},
    {"22050 Hz", {1, 2, 22050, 88200, 4, 16}, 0, DSERR_BADFORMAT},
    {"not PCM", {3, 2, 44100, 352800, 8, 32}, 0, DSERR_BADFORMAT},
    {"3 channels", {1, 3, 44100, 264600, 6, 16}, 0, DSERR_BADFORMAT},
    {"12 bits", {1, 2, 44100, 176400, 4, 12}, 0, DSERR_BADFORMAT},
    {"frequency control", {1, 2, 44100, 176400, 4, 16}, 0x20, DSERR_CONTROLUNAVAIL},
    {"pan control", {1, 2, 44100, 176400, 4, 16}, 0x40, DSERR_CONTROLUNAVAIL},
    {"volume control", {1, 2, 44100, 176400, 4, 16}, 0x80, DSERR_CONTROLUNAVAIL},
};
// clang-format on

class DsFormatTest : public DsTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DsFormatTest, CreateSoundBufferChecksTheFormatAndSendsItsBlock) {
    const FormatCase& c = GetParam();
    DsDriver* ds = add();
    ASSERT_EQ(ds->Table->Open(ds), DS_OK);
    system().take_requests();
    uint32_t size = 14400;
    uint8_t* buffer = nullptr;
    // Starts as something other than null, so the check below can tell that a refusal really
    // clears it.
    void* object = &size;
    EXPECT_EQ(ds->Table->CreateSoundBuffer(ds, &c.format, c.flags, 0, &size, &buffer, &object), c.result);
    std::vector<winsim::KernelRequest> sent = system().take_requests();
    if (c.result == DS_OK) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, TVKD_IOCTL_DS_CREATE_BUFFER);
        // Enough for the two accepted rows: 16-bit stereo is kind 6 and 8-bit mono is kind 1.
        int32_t kind = c.format.nChannels == 2 ? 6 : 1;
        // Words 2 to 5 of the request are the format's 16 bytes read as little-endian words, so
        // two 16-bit fields share one. For stereo, tag 1 and 2 channels make 0x00020001; align 4
        // and 16 bits make 0x00100004.
        uint32_t channels_tag = static_cast<uint32_t>(c.format.nChannels) << 16 | 1;
        uint32_t align_bits = static_cast<uint32_t>(c.format.wBitsPerSample) << 16 | c.format.nBlockAlign;
        EXPECT_EQ(sent[0].sent, (std::vector<int32_t>{0, 0, static_cast<int32_t>(channels_tag), 44100,
                                                      static_cast<int32_t>(c.format.nAvgBytesPerSec),
                                                      static_cast<int32_t>(align_bits), 18, kind}));
        EXPECT_EQ(static_cast<DsDriverBuffer*>(object)->Table->Release(static_cast<DsDriverBuffer*>(object)), 0u);
    } else {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(ds->Buffers, 0);
    }
    // Null in both cases: the accepted buffer was released above, and a refusal made none.
    finish(ds, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, DsFormatTest, ::testing::ValuesIn(kFormats), case_name<FormatCase>);

TEST_F(DsTest, LockOfTheEntireBufferStartsAtAFrameAndWraps) {
    DsDriver* ds = add();
    uint32_t size = 14400;
    DsDriverBuffer* buffer = create(ds, &size);
    set_word(ds, 12, 4);  // the kernel's copy of the format: block align 4
    void *r1, *r2;
    uint32_t l1, l2;
    // Position 6 is cut to the frame start at 4. The length of 0 does not count with this flag:
    // region 1 runs from 4 to the end, 14396 bytes, and region 2 is the 4 bytes before it.
    ASSERT_EQ(buffer->Table->Lock(buffer, &r1, &l1, &r2, &l2, 6, 0, DSBLOCK_ENTIREBUFFER), DS_OK);
    EXPECT_EQ(r1, buffer_ + 4);
    EXPECT_EQ(l1, size - 4);
    EXPECT_EQ(r2, buffer_);
    EXPECT_EQ(l2, 4u);
    // Lock records what it gave out in the block, so that Unlock can compare its arguments with
    // it.
    EXPECT_EQ(word(ds, 52), 1u);
    EXPECT_EQ(word(ds, 56), FlatOf(buffer_ + 4));
    EXPECT_EQ(word(ds, 60), FlatOf(buffer_));
    EXPECT_EQ(word(ds, 64), size - 4);
    EXPECT_EQ(word(ds, 68), 4u);
    // A length above the size locks the size.
    ASSERT_EQ(buffer->Table->Lock(buffer, &r1, &l1, &r2, &l2, 0, size + 100, 0), DS_OK);
    EXPECT_EQ(l1 + l2, size);
    // Unlock with other regions fails; with the locked ones it succeeds once.
    EXPECT_EQ(buffer->Table->Unlock(buffer, buffer_ + 4, l1, r2, l2), DSERR_GENERIC);
    ASSERT_EQ(buffer->Table->Lock(buffer, &r1, &l1, &r2, &l2, 0, 100, 0), DS_OK);
    EXPECT_EQ(buffer->Table->Unlock(buffer, r1, l1, r2, l2), DS_OK);
    EXPECT_EQ(buffer->Table->Unlock(buffer, r1, l1, r2, l2), DSERR_GENERIC) << "no lock held";
    finish(ds, buffer);
}

TEST_F(DsTest, LockFromTheWriteCursorWhilePlayingNeverCoversThePlayPosition) {
    DsDriver* ds = add();
    uint32_t size = 14400;
    DsDriverBuffer* buffer = create(ds, &size);
    set_word(ds, 12, 4);
    set_word(ds, 44, 1);  // playing, as the kernel says
    for (uint32_t play : {0u, 4u, 1000u, 14396u}) {
        // The pairs cover a write cursor before and after the wrap: play 1000 with lead 400 starts
        // at 1400, while play 1000 with lead 14000 starts at 15000 less 14400, or 600.
        for (uint32_t lead : {0u, 400u, 14000u}) {
            set_word(ds, 40, play);
            set_word(ds, 24, lead);
            void *r1, *r2;
            uint32_t l1, l2;
            // Asking for the whole size would run round to the play position, so the lock has to
            // be cut short. With play 1000 and lead 400 at most 14000 bytes are free: 13000 up to
            // the end and 1000 from the start.
            ASSERT_EQ(buffer->Table->Lock(buffer, &r1, &l1, &r2, &l2, 0, size, DSBLOCK_FROMWRITECURSOR), DS_OK);
            auto covers = [&](void* r, uint32_t l) {
                uint8_t* at = buffer_ + play;
                return r && static_cast<uint8_t*>(r) <= at && at < static_cast<uint8_t*>(r) + l;
            };
            EXPECT_FALSE(covers(r1, l1) || covers(r2, l2)) << play << " " << lead;
            // With a lead of 0 the start is the play position itself, so any region there would
            // cover it. Lock must then give a null pointer and no length, and both sides become
            // -1.
            EXPECT_EQ(r1 ? static_cast<uint8_t*>(r1) - buffer_ : -1,
                      l1 ? static_cast<long>((play + lead) % size) : -1);
        }
    }
    set_word(ds, 44, 0);
    finish(ds, buffer);
}

TEST_F(DsTest, OneBufferAtATimeAndNoFrequencyVolumeOrPan) {
    DsDriver* ds = add();
    uint32_t size = 14400;
    DsDriverBuffer* buffer = create(ds, &size);
    uint8_t* second = nullptr;
    void* object = nullptr;
    EXPECT_EQ(ds->Table->CreateSoundBuffer(ds, &kStereo16, 0, 0, &size, &second, &object), DSERR_ALLOCATED);
    EXPECT_EQ(buffer->Table->SetFrequency(buffer, 22050), DSERR_UNSUPPORTED);
    EXPECT_EQ(buffer->Table->SetVolumePan(buffer, nullptr), DSERR_UNSUPPORTED);
    void* dup = &size;
    EXPECT_EQ(ds->Table->DuplicateSoundBuffer(ds, buffer, &dup), DSERR_UNSUPPORTED);
    EXPECT_EQ(dup, nullptr);
    // SetFormat holds to the same 44100 Hz rule as CreateSoundBuffer, even with a buffer already
    // made.
    DsWaveFormat slow = kStereo16;
    slow.nSamplesPerSec = 22050;
    EXPECT_EQ(buffer->Table->SetFormat(buffer, &slow), DSERR_BADFORMAT);
    EXPECT_EQ(buffer->Table->SetFormat(buffer, &kStereo16), DS_OK);
    // A position past the end wraps: size plus 8 becomes 8. GetPosition then adds the lead of 100
    // to answer 108 for the write cursor.
    EXPECT_EQ(buffer->Table->SetPosition(buffer, size + 8), DS_OK);
    uint32_t play = 0, write = 0;
    set_word(ds, 24, 100);
    EXPECT_EQ(buffer->Table->GetPosition(buffer, &play, &write), DS_OK);
    EXPECT_EQ(play, 8u);
    EXPECT_EQ(write, 108u);
    EXPECT_EQ(buffer->Table->Play(buffer, 0, 0, 3), DS_OK);
    // Of the flags 3 only DSBPLAY_LOOPING reaches the kernel, as 1. Earlier requests are still
    // queued, so the last one is taken.
    EXPECT_EQ(system().take_requests().back().sent, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(buffer->Table->Stop(buffer), DS_OK);
    finish(ds, buffer);
}

TEST_F(DsTest, OpenIsRefusedOnAnOpenedOrReferencedDriverAndWhenTheKernelRefuses) {
    DsDriver* ds = add();
    // One AddRef is enough to block Open, although the driver has not been opened yet.
    ds->Table->AddRef(ds);
    EXPECT_EQ(ds->Table->Open(ds), DSERR_ALLOCATED) << "referenced";
    ds->Table->Release(ds);
    ASSERT_EQ(ds->Table->Open(ds), DS_OK);
    EXPECT_EQ(ds->Table->Open(ds), DSERR_ALLOCATED) << "opened";
    // The shared page comes from Open, and the refused second Open has not left another one
    // behind.
    EXPECT_EQ(system().page_blocks(), 1u);
    EXPECT_EQ(ds->Table->Close(ds), DS_OK);
    EXPECT_EQ(ds->Table->Close(ds), DSERR_GENERIC) << "not opened";
    // The unit gone: the kernel device does not open, Open frees its block.
    for (winsim::UsbUnit& unit : winsim::UsbBus::of(kernel_).units()) unit.unplug();
    EXPECT_EQ(ds->Table->Open(ds), DSERR_ALLOCATED);
    EXPECT_EQ(system().page_blocks(), 0u);
    remove();
}

TEST_F(DsTest, ARemovedDriverLivesUntilItsLastReferenceGoes) {
    DsDriver* ds = add();
    ASSERT_EQ(ds->Table->Open(ds), DS_OK);
    void* again = nullptr;
    ASSERT_EQ(ds->Table->QueryInterface(ds, &IID_IDsDriver_Tvds, &again), DS_OK);
    EXPECT_EQ(again, ds);
    // A refused QueryInterface clears the pointer and takes no reference, so the count below rests
    // on the first one alone.
    EXPECT_EQ(ds->Table->QueryInterface(ds, &IID_IDsDriverBuffer_Tvds, &again), E_NOINTERFACE);
    EXPECT_EQ(again, nullptr);
    remove();
    EXPECT_EQ(system().ds_drivers().size(), 1u) << "still referenced";
    EXPECT_EQ(ds->RemovePending, 1);
    // The unit's entry is free at once, while its Driver pointer stays until the object goes.
    EXPECT_EQ(vxd_->DsUnits[0].Devnode, 0u);
    EXPECT_EQ(ds->Table->Close(ds), DSERR_GENERIC) << "a reference is left";
    EXPECT_EQ(system().ds_drivers().size(), 1u);
    EXPECT_EQ(ds->Table->Release(ds), 0u);
    // The last Release did what the removal had put off, so from here the checks ask the system
    // and the unit table, not ds.
    EXPECT_TRUE(system().ds_drivers().empty()) << "deregistered";
    EXPECT_EQ(system().load_count("dsound.vxd"), 0);
    EXPECT_EQ(vxd_->DsUnits[0].Driver, nullptr);
}

TEST_F(DsTest, NoDriverWhenDsoundFailsToLoadOrToRegister) {
    plug();
    system().fail_vxd_load("dsound.vxd");
    // The add answers 1 without a driver too, so a caller cannot tell from the answer whether
    // DirectSound has one.
    EXPECT_EQ(call(0x3825, 0, 0, 7), 1u);
    EXPECT_TRUE(system().ds_drivers().empty());
    EXPECT_EQ(vxd_->DsUnits[0].Driver, nullptr);
    remove();
    // Now dsound.vxd loads and only the registration fails, so the load and the object's memory
    // both have to be undone.
    system().fail_ds_register();
    EXPECT_EQ(call(0x3825, 0, 0, 7), 1u);
    EXPECT_TRUE(system().ds_drivers().empty());
    EXPECT_EQ(system().load_count("dsound.vxd"), 0) << "unloaded again";
    EXPECT_EQ(system().heap_blocks(), 0u);
    remove();
}

TEST_F(DsTest, TheDescriptionNamesTheUnitAndCarriesTheCertificationValue) {
    DsDriver* ds = add(1);
    DsDriverDesc desc;
    // The fill makes a field that GetDriverDesc leaves unwritten show up in the zero checks.
    std::memset(&desc, 0xCC, sizeof desc);
    ASSERT_EQ(ds->Table->GetDriverDesc(ds, &desc), DS_OK);
    // The number passed to add counts from 0 and the name from 1, so 1 reads as (2).
    EXPECT_STREQ(desc.szDesc, "Tavrel Q-FORMA NQ DirectSound (2)");
    EXPECT_STREQ(desc.szDrvname, "Tvds6360.vxd");
    EXPECT_EQ(desc.dnDevNode, 7u);
    EXPECT_EQ(desc.wVxdId, 0x419E);
    EXPECT_EQ(desc.ulDeviceNum, 0u);
    EXPECT_EQ(desc.dwFlags, 0u);
    EXPECT_EQ(desc.dwHeapType | desc.pvDirectDrawHeap | desc.dwMemStartAddress | desc.dwMemEndAddress |
                  desc.dwMemAllocExtra | desc.pvReserved1 | desc.pvReserved2,
              0u);
    // The top byte of the marker's third little-endian word AND the low byte
    // of its fourth.
    const char marker[] = "DIRECTSOUND-XXXXXXXX-DIRECTSOUND";
    uint16_t expected = static_cast<uint8_t>(marker[11]) & static_cast<uint8_t>(marker[12]);
    EXPECT_EQ(desc.wReserved, expected);
    DsDriverCaps caps;
    ASSERT_EQ(ds->Table->GetCaps(ds, &caps), DS_OK);
    EXPECT_EQ(caps.Words[0], 0x0Fu);
    EXPECT_EQ(caps.Words[1], 1u);
    for (int i = 2; i < 19; ++i) EXPECT_EQ(caps.Words[i], 0u) << i;
    // The driver was never opened: description and capabilities are answered without Open, and no
    // Close is due.
    remove();
}

}  // namespace
}  // namespace tvds_test
