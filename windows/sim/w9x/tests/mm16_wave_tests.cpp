// TVMM6360's wave devices over the stand-ins: the format check, writes and
// completions through the shared ring (the test plays the kernel's side of
// the ring, moving entries to done as the kernel would), reset, positions.
#include <cstring>

#include "windows/kernel/w98/tests/sixteen_bit_side.h"
#include "windows/mme/mm16_wave.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/tests/mm16_test.h"

namespace mm16_test {
namespace {

using namespace mm16;

constexpr uint32_t kCallback = 0x00120034;
constexpr uint32_t kFunctionCallback = 0x00030000;  // CALLBACK_FUNCTION in the flags' high word

class WaveTest : public Mm16Test {
  protected:
    // The unit must be on the bus and the library loaded before the devnode is attached. The 7 has
    // to match dnDevNode in open().
    void SetUp() override {
        plug();
        load();
        attach(7);
    }
    // Detaching needs the library, so it comes before the base class runs WEP and the end checks.
    void TearDown() override {
        detach(7);
        Mm16Test::TearDown();
    }
    // A WAVEFORMATEX and open description in global-like low memory.
    uint32_t open(bool input, uint16_t tag, uint16_t channels, uint16_t bits, uint32_t rate, uint32_t flags = 0,
                  uint32_t* result = nullptr) {
        // Bytes per sample frame: 2 channels of 16 bits give 4, so 44100 Hz averages 176400 bytes
        // a second.
        uint16_t align = static_cast<uint16_t>(channels * bits / 8);
        uint8_t* format = format_.data();
        // Also leaves the last two bytes, the extra size after the 16 filled below, at zero.
        std::memset(format, 0, 18);
        std::memcpy(format, &tag, 2);
        std::memcpy(format + 2, &channels, 2);
        std::memcpy(format + 4, &rate, 4);
        uint32_t average = rate * align;
        std::memcpy(format + 8, &average, 4);
        std::memcpy(format + 12, &align, 2);
        std::memcpy(format + 14, &bits, 2);
        WAVEOPENDESC desc{};
        desc.hWave = 0x55;
        desc.lpFormat = format_.address(0);
        desc.dwCallback = kCallback;
        desc.dwInstance = 0x99;
        desc.dnDevNode = 7;
        std::memcpy(desc_.data(), &desc, sizeof desc);
        uint32_t r = (input ? WIDMESSAGE : WODMESSAGE)(0, input ? WIDM_OPEN : WODM_OPEN, out_.address(0),
                                                       desc_.address(0), flags | kFunctionCallback);
        if (result) *result = r;
        // out_ is not cleared before the call. A refused open that follows a good one therefore
        // yields 0 only if the driver itself stores it.
        uint32_t instance;
        std::memcpy(&instance, out_.data(), 4);
        return instance;
    }
    WaveInstance* instance(uint32_t far) { return FarPointer<WaveInstance>(far); }
    tvkd98_test::WaveSide side(uint32_t far) { return {reinterpret_cast<uint8_t*>(&instance(far)->Ring)}; }
    // A prepared header of `bytes` bytes of data.
    WAVEHDR16* header(uint32_t bytes) {
        // Header and data share one low block, the data right behind the header. Tests keep raw
        // header pointers while blocks_ grows, so a LowBlock must keep its memory when the vector
        // moves it.
        blocks_.emplace_back(sizeof(WAVEHDR16) + bytes);
        auto* h = reinterpret_cast<WAVEHDR16*>(blocks_.back().data());
        h->lpData = blocks_.back().address(sizeof(WAVEHDR16));
        h->dwBufferLength = bytes;
        h->dwFlags = 0x02;  // WHDR_PREPARED
        return h;
    }
    uint32_t write(uint32_t w, WAVEHDR16* h, bool input = false) {
        return (input ? WIDMESSAGE : WODMESSAGE)(0, input ? WIDM_ADDBUFFER : WODM_WRITE, w, FarOf(h), 32);
    }
    uint32_t message(uint32_t w, uint16_t m, bool input = false, uint32_t p1 = 0) {
        return (input ? WIDMESSAGE : WODMESSAGE)(0, m, w, p1, 0);
    }
    // The WOM_DONE / WIM_DATA headers called back so far, in order.
    std::vector<uint32_t> done(uint16_t m) {
        // Filters the whole callback record without consuming it, so a later call repeats the
        // earlier headers until clear_callbacks().
        std::vector<uint32_t> headers;
        for (const winsim::W9xSystem::Callback& c : system().callbacks()) {
            if (c.message == m) headers.push_back(c.param1);
        }
        return headers;
    }
    // The kernel's side: every submitted entry done, its address noted.
    void kernel_takes_all(uint32_t w, std::vector<uint32_t>* taken) {
        tvkd98_test::WaveSide ring = side(w);
        for (int i = 0; i < 1024; ++i) {
            // Resumes where the last call stopped and wraps at 1024; the first entry not in state
            // 1 (submitted) ends the run, and state 4 marks an entry done.
            int at = (next_entry_ + i) % 1024;
            if (ring.state(at) != 1) break;
            uint32_t address;
            std::memcpy(&address, ring.entry(at) + 12, 4);
            taken->push_back(address);
            ring.set_state(at, 4);
        }
        // `taken` accumulates over calls, so its growth since the last call is the number of
        // entries just handled. From entry 1020, taking 10 gives 1030 % 1024 = 6. Callers must
        // pass the same vector until both counters are set back to 0.
        next_entry_ = (next_entry_ + static_cast<int>(taken->size()) - taken_before_) % 1024;
        taken_before_ = static_cast<int>(taken->size());
    }

    winsim::LowBlock format_{18};
    winsim::LowBlock desc_{20};
    winsim::LowBlock out_{4};
    // Owns the headers and their data. As a fixture member it outlives TearDown, so the driver can
    // still reach them while it detaches.
    std::vector<winsim::LowBlock> blocks_;
    int next_entry_ = 0;
    int taken_before_ = 0;
};

// One format and the expected open result. Bit 0 of flags makes the open a query, and result 32 is
// WAVERR_BADFORMAT.
struct FormatCase {
    const char* name;
    uint16_t tag, channels, bits;
    uint32_t rate;
    uint32_t flags;
    uint32_t result;
};

// clang-format off
const FormatCase kFormats[] = {
    {"44000 Hz query", 1, 2, 16, 44000, 1, 32},
    {"44000 Hz open", 1, 2, 16, 44000, 0, 0},
    {"44100 Hz query", 1, 2, 16, 44100, 1, 0},
    {"42874 Hz", 1, 2, 16, 42874, 0, 32},
    {"42875 Hz", 1, 2, 16, 42875, 0, 0},
    {"45397 Hz", 1, 2, 16, 45397, 0, 0},
    {"45398 Hz", 1, 2, 16, 45398, 0, 32},
    {"48000 Hz", 1, 2, 16, 48000, 0, 32},
    {"A-law", 6, 1, 8, 44100, 0, 32},
    {"3 channels", 1, 3, 16, 44100, 0, 32},
};
// clang-format on

class WaveFormatTest : public WaveTest, public ::testing::WithParamInterface<FormatCase> {};

// Runs each case on output and then input. A query that succeeds must still give no instance, so
// only a real open is closed, and that before the next direction starts.
TEST_P(WaveFormatTest, OpensAndQueriesCheckTheFormat) {
    const FormatCase& c = GetParam();
    for (bool input : {false, true}) {
        uint32_t result = 0;
        uint32_t w = open(input, c.tag, c.channels, c.bits, c.rate, c.flags, &result);
        EXPECT_EQ(result, c.result) << input;
        bool opened = result == 0 && !(c.flags & 1);
        EXPECT_EQ(w != 0, opened) << input;
        if (opened) {
            EXPECT_EQ(message(w, input ? WIDM_CLOSE : WODM_CLOSE, input), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WaveFormatTest, ::testing::ValuesIn(kFormats),
                         tvkd98_test::case_name<FormatCase>);

TEST_F(WaveTest, ASecondOpenIsAllocatedAndTheOpenReachesTheKernel) {
    uint32_t w = open(false, 1, 2, 16, 44100);
    ASSERT_NE(w, 0u);
    uint32_t result = 0;
    EXPECT_EQ(open(false, 1, 2, 16, 44100, 0, &result), 0u);
    EXPECT_EQ(result, MMSYSERR_ALLOCATED);
    // NOTSUPPORTED is the answer that leaves header preparation to MMSYSTEM.
    EXPECT_EQ(message(w, WODM_PREPARE), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(message(w, WODM_CLOSE), 0u);
    std::vector<uint16_t> messages;
    for (const winsim::W9xSystem::Callback& c : system().callbacks()) messages.push_back(c.message);
    // The refused second open must not call back, so just one open and one close are recorded.
    EXPECT_EQ(messages, (std::vector<uint16_t>{WOM_OPEN, WOM_CLOSE}));
    // The high word of the open flags: 0x00030000 >> 16 = 3. The user value is dwInstance from the
    // open description.
    EXPECT_EQ(system().callbacks()[0].flags, 3);
    EXPECT_EQ(system().callbacks()[0].user, 0x99u);
}

TEST_F(WaveTest, ThreeWritesWithTwoEntriesDoneCompleteTheFirstTwoInOrder) {
    uint32_t w = open(false, 1, 2, 16, 44100);
    WAVEHDR16* h[3] = {header(400), header(800), header(1200)};
    for (WAVEHDR16* x : h) EXPECT_EQ(write(w, x), 0u);
    tvkd98_test::WaveSide ring = side(w);
    // One digit per entry: three submitted, the fourth still free.
    EXPECT_EQ(ring.states(0, 4), "1110");
    for (int i = 0; i < 3; ++i) {
        uint32_t address, length;
        std::memcpy(&length, ring.entry(i) + 8, 4);
        std::memcpy(&address, ring.entry(i) + 12, 4);
        EXPECT_EQ(length, h[i]->dwBufferLength);
        EXPECT_EQ(address, h[i]->lpData);
        EXPECT_EQ(h[i]->dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_INQUEUE);
    }
    ring.set_state(0, 4);
    ring.set_state(1, 4);
    // Marking entries done calls nothing back by itself; the headers return when the clock moves
    // and the driver's tick runs. Entry 2 is still submitted and must stay, hence "0010".
    system().advance_ms(2);
    EXPECT_EQ(done(WOM_DONE), (std::vector<uint32_t>{FarOf(h[0]), FarOf(h[1])}));
    EXPECT_EQ(ring.states(0, 4), "0010");
    EXPECT_EQ(h[0]->dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_DONE);
    // A reset returns the rest with WHDR_DONE and leaves the entries free.
    ring.set_state(2, 4);  // the kernel hands back what it held
    EXPECT_EQ(message(w, WODM_RESET), 0u);
    EXPECT_EQ(done(WOM_DONE).back(), FarOf(h[2]));
    EXPECT_EQ(h[2]->dwFlags & (WHDR_INQUEUE | WHDR_DONE), WHDR_DONE);
    EXPECT_EQ(ring.states(0, 4), "0000");
    EXPECT_EQ(message(w, WODM_CLOSE), 0u);
}

TEST_F(WaveTest, PositionsComeFromTheRingHeaderAsTheClientAsks) {
    uint32_t w = open(false, 1, 2, 16, 44100);
    // 17640 bytes at 4 bytes a frame are 4410 samples, and at 44100 Hz those are 100 ms.
    PublishRingPosition(&instance(w)->Ring, 17640);
    winsim::LowBlock time(10);
    // The answer's wType and first word of the union.
    struct Answer {
        uint16_t type;
        uint32_t u;
    };
    // The requested type goes in through the first word, and the same word is read back because
    // the driver may answer in another type.
    auto ask = [&](uint16_t type) {
        std::memcpy(time.data(), &type, 2);
        EXPECT_EQ(message(w, WODM_GETPOS, false, time.address(0)), 0u);
        Answer a;
        std::memcpy(&a.type, time.data(), 2);
        std::memcpy(&a.u, time.data() + 2, 4);
        return a;
    };
    EXPECT_EQ(ask(4).u, 17640u);     // TIME_BYTES
    EXPECT_EQ(ask(2).u, 4410u);      // TIME_SAMPLES
    EXPECT_EQ(ask(1).u, 100u);       // TIME_MS
    Answer smpte = ask(8);
    EXPECT_EQ(smpte.u, 0u);
    EXPECT_EQ(smpte.type, 8);
    // A torn read: the header changes under the reader, which reads again.
    system().tear_next_read(&instance(w)->Ring, {{1, 3, 1, 1}, {3, 4, 88200, 0}});
    // Each scripted header has four words, so a floor of 8 loads asks for at least two passes. The
    // position that counts is 88200 bytes: 22050 samples, or 500 ms.
    int loads = system().ring_header_loads();
    EXPECT_EQ(ask(4).u, 88200u);
    EXPECT_GE(system().ring_header_loads() - loads, 8);
    EXPECT_EQ(ask(1).u, 500u);
    EXPECT_EQ(message(w, WODM_CLOSE), 0u);
}

// 1,030 buffers with at most 1,024 entries outstanding: every buffer is played
// and returned once, in order, also with a tick at each re-enable of a write.
class WaveFloodTest : public WaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaveFloodTest, MoreBuffersThanEntriesAreEachPlayedAndReturnedOnceInOrder) {
    bool inject = GetParam();
    for (bool input : {false, true}) {
        system().take_requests();
        // Each direction opens a new ring and starts an empty `taken`, so the kernel's place and
        // count start over too.
        next_entry_ = 0;
        taken_before_ = 0;
        uint32_t w = open(input, 1, 2, 16, 44100);
        ASSERT_NE(w, 0u);
        std::vector<uint32_t> taken;
        std::vector<uint32_t> written;
        for (int i = 0; i < 1030; ++i) {
            WAVEHDR16* h = header(4);
            written.push_back(FarOf(h));
            // From write 1000 on, the first re-enable inside each write lets the kernel finish its
            // entries and runs the tick in the middle of that write. Without injection nothing is
            // freed while writing, so the last 6 of the 1030 buffers find all 1024 entries in use
            // and have to wait.
            if (inject && i >= 1000) {
                system().inject_at_reenable(1, [&] {
                    kernel_takes_all(w, &taken);
                    ServiceTick(0, 0, FarOf(Driver()), 0, 0);
                });
            }
            ASSERT_EQ(write(w, h, input), 0u);
        }
        // Entries freed by one tick make room for waiting buffers, which the next round takes. The
        // cap of 20 rounds turns a stalled queue into a failed size check instead of an endless
        // loop.
        for (int round = 0; round < 20 && done(input ? WIM_DATA : WOM_DONE).size() < 1030; ++round) {
            kernel_takes_all(w, &taken);
            system().advance_ms(1);
        }
        // Two sides are compared with the write order: the headers returned to the client, and the
        // data addresses seen in the ring. The exact sizes catch a lost or doubled buffer.
        std::vector<uint32_t> returned = done(input ? WIM_DATA : WOM_DONE);
        ASSERT_EQ(returned.size(), 1030u) << input;
        EXPECT_EQ(returned, written) << input;
        ASSERT_EQ(taken.size(), 1030u) << input;
        for (size_t i = 0; i < taken.size(); ++i) {
            ASSERT_EQ(taken[i], FarPointer<WAVEHDR16>(written[i])->lpData) << i;
        }
        EXPECT_EQ(message(w, input ? WIDM_CLOSE : WODM_CLOSE, input), 0u);
        system().take_requests();
        system().clear_callbacks();
        // The headers may go only now that all have been returned and the instance is closed.
        blocks_.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, WaveFloodTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TickAtEachReenable" : "TicksBetween");
                         });

TEST_F(WaveTest, AResetAfterAStopReturnsTheRestWithNothingRecorded) {
    uint32_t w = open(true, 1, 2, 16, 44100);
    WAVEHDR16* h[3] = {header(400), header(400), header(400)};
    for (WAVEHDR16* x : h) EXPECT_EQ(write(w, x, true), 0u);
    EXPECT_EQ(message(w, WIDM_START, true), 0u);
    tvkd98_test::WaveSide ring = side(w);
    ring.set_state(0, 4);  // the kernel filled the first
    // No clock step comes before this, so the stop itself must return the finished entry, with its
    // full 400 bytes recorded.
    EXPECT_EQ(message(w, WIDM_STOP, true), 0u);
    EXPECT_EQ(done(WIM_DATA), std::vector<uint32_t>{FarOf(h[0])});
    EXPECT_EQ(h[0]->dwBytesRecorded, 400u);
    // Entries 1 and 2 were never marked done, so the reset has to give their headers back itself,
    // in order and with 0 bytes recorded.
    EXPECT_EQ(message(w, WIDM_RESET, true), 0u);
    EXPECT_EQ(done(WIM_DATA), (std::vector<uint32_t>{FarOf(h[0]), FarOf(h[1]), FarOf(h[2])}));
    EXPECT_EQ(h[1]->dwBytesRecorded, 0u);
    EXPECT_EQ(h[2]->dwBytesRecorded, 0u);
    EXPECT_EQ(message(w, WIDM_CLOSE, true), 0u);
}

}  // namespace
}  // namespace mm16_test
