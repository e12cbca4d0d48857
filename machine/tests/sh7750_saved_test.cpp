// Saved forms of the on-chip modules and the DMA controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kwo/record.h"
#include "machine/dmac.h"
#include "machine/sh7750.h"

namespace machine {
namespace {

using namespace sh7750;
using Bytes = std::vector<uint8_t>;
using kwo::record::DecodeError;
using Kind = DecodeError::Kind;

// Each DMA channel has four registers of four bytes, 16 bytes apart from the next channel's:
// channel 2 has its source address at 0xFFA00020 and its CHCR at 0xFFA0002C.
constexpr uint32_t SAR(unsigned n) { return 0xFFA00000 + 16 * n; }
constexpr uint32_t DAR(unsigned n) { return SAR(n) + 4; }
constexpr uint32_t DMATCR(unsigned n) { return SAR(n) + 8; }
constexpr uint32_t CHCR(unsigned n) { return SAR(n) + 12; }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Hands out a payload a few bytes at a time, as an inflating stream does.
class ChunkSource : public kwo::record::ByteSource {
  public:
    // Only a reference is kept, so the bytes must outlive the source.
    explicit ChunkSource(const Bytes& bytes) : bytes_(bytes) {}
    kwo::Result<size_t> read(std::span<uint8_t> dest) override {
        // At most seven bytes a call, so that numbers of several bytes get split between two
        // reads. Once the payload is used up the result is 0.
        size_t n = std::min({dest.size(), bytes_.size() - pos_, size_t(7)});
        std::memcpy(dest.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const Bytes& bytes_;
    size_t pos_ = 0;
};

// The on-chip modules with every part busy: a filled register store, running
// timers and watchdog, serial traffic both ways, stray accesses and DMA channels
// queued, part-way through per-frame units and counting down to their end flags.
// `reversed` only changes the order in which the register store is filled.
Sh7750 busy_modules(bool reversed) {
    Sh7750 m;
    std::vector<std::pair<uint32_t, uint32_t>> cells;
    for (uint32_t i = 0; i < 48; ++i) cells.emplace_back(0xFF940000 + 8 * i, 0x01010101u * i);
    cells.emplace_back(IPRA, 0x5500);
    cells.emplace_back(IPRB, 0x1010);
    cells.emplace_back(IPRC, 0x0210);
    cells.emplace_back(SCBRR1, 29);
    cells.emplace_back(SCBRR2, 4);
    cells.emplace_back(SCSMR2, 0x01);
    cells.emplace_back(SCFCR2, 0x10);
    if (reversed) std::reverse(cells.begin(), cells.end());
    for (auto [address, value] : cells) m.write(address, 4, value);
    m.write(PDTRA, 2, 0x00FF);
    m.write(SCSSR1, 4, 0x38);

    // Timer 0 reloads from 9 and starts at 2, so it underflows early and many times during the
    // ticks below. The counters are set before TSTR starts them.
    m.write(TCOR0, 4, 9);
    m.write(TCNT0, 4, 2);
    m.write(TCR0, 2, 0x0020);
    m.write(TCOR0 + 12, 4, 0x12345);
    m.write(TCNT0 + 12, 4, 0x1000);
    // Timer 1 counts once in 64 peripheral clocks. 1500 clocks are 23 counts and 28 clocks over,
    // which leaves its prescaler part-way.
    m.write(TCR0 + 12, 2, 0x0022);
    m.write(TSTR, 1, 3);
    // The watchdog registers take word writes with a key in the high byte: 0x5A for the counter,
    // 0xA5 for the control register. These two set the count to 0xF0 and the control to 0x81.
    m.write(WTCNT, 2, 0x5AF0);
    m.write(WTCSR, 2, 0xA581);
    m.write(SCSCR1, 4, 0xC0);
    m.write(SCSCR2, 4, 0x80);

    for (uint8_t b : {0x90, 0x3C, 0x7F}) m.write(SCTDR1, 1, b);
    for (uint8_t b = 1; b <= 5; ++b) m.write(SCFTDR2, 1, b);
    const uint8_t midi[] = {0x80, 0x40, 0x00};
    const uint8_t panel[] = {0xFC, 0x01};
    m.serial_rx_push(1, midi);
    m.serial_rx_push(2, panel);
    // Nothing answers at these addresses, so the accesses are counted by address: one for the
    // first, two for the second.
    m.read(0xF0000000, 4);
    m.write(0xF0000004, 2, 1);
    m.write(0xF0000004, 2, 2);

    // Four cycles make one peripheral clock, so 6003 cycles are 1500 clocks.
    m.cycle_acc += 4 * 1500 + 3;
    m.tick_pclks();  // timers, watchdog and serial part-way; the accumulator keeps 3

    Dmac& d = m.dmac;
    d.enabled = true;
    d.end_delay = 5442;
    m.write(dmac::DMAOR_ADDRESS, 4, dmac::DMAOR_DME);
    // The channels are started out of numerical order, so a saved form that sorted the armed queue
    // would be noticed.
    for (unsigned n : {2u, 0u, 3u}) {
        m.write(SAR(n), 4, 0x0C000000 + 0x1000 * n);
        m.write(DAR(n), 4, 0x0C100000 + 0x1000 * n);
        m.write(DMATCR(n), 4, 4 + n);
        // CHCR is written last: its DE bit arms the channel, which by then has its addresses and
        // count.
        m.write(CHCR(n), 4, 0x1000 | 0x30 | dmac::CHCR_IE | dmac::CHCR_DE);
    }
    d.finish_unit(d.unit_job(3));  // a per-frame unit already moved
    // Channel 1 was never started, so its countdown and statistics are set by hand.
    d.countdowns[1] = 1234;
    d.channel_stats[1].ends = 1;
    d.channel_stats[1].bytes = 0x40000;
    return m;
}

// The modules at power-on with one entry in most containers.
Sh7750 small_modules() {
    // The record is kept short because the cut test decodes every prefix of it, work that grows
    // with the square of its length.
    Sh7750 m;
    m.write(IPRA, 2, 0x0100);
    m.write(SCTDR1, 1, 0x90);
    const uint8_t b[] = {0x42};
    m.serial_rx_push(2, b);
    m.read(0xF0000000, 1);
    m.dmac.enabled = true;
    m.dmac.armed = {1};
    m.dmac.countdowns[0] = 300;
    return m;
}

// What a run of the modules shows, and what it leaves behind.
struct Observed {
    std::vector<uint32_t> reads;
    std::optional<uint64_t> next_event;
    std::optional<Pending> pending;
    // Channel numbers in the order the jobs were handed out, so that a changed queue order shows.
    std::vector<uint64_t> jobs;
    bool operator==(const Observed&) const = default;
};

// Reads registers, runs the clocks on and takes the DMA jobs. This changes the modules, so a
// caller that still needs the state must pass a copy.
Observed exercise(Sh7750& m) {
    Observed o;
    for (uint32_t a :
         {SCRDR1, SCRDR1, SCSSR1, SCFSR2, SCFDR2, SCFRDR2, SCFRDR2, PDTRA, RFCR, TCNT0, TCNT0 + 12})
        o.reads.push_back(m.read(a, 4));
    // Asked before the clocks move on, while it still depends on the timer state as it was
    // decoded.
    o.next_event = m.cycles_to_timer_event();
    // The one extra cycle completes a peripheral clock together with the 3 that busy_modules
    // leaves: 80001 + 3 = 4 * 20001. A lost accumulator would come out one clock short.
    m.cycle_acc += 4 * 20000 + 1;
    m.tick_pclks();
    o.pending = m.pending();
    while (auto job = m.dmac.take_job_except(0)) o.jobs.push_back(job->channel);
    m.dmac.finish_unit(m.dmac.unit_job(3));
    for (unsigned n = 0; n < 4; ++n) o.reads.push_back(m.read(CHCR(n), 4));
    return o;
}

// Encodes the value and decodes it along two paths, from a whole buffer and from a source that
// delivers small chunks. Both must give back an equal value, and the first is also encoded again
// and compared byte for byte.
template <class T>
void expect_round_trip(const T& original) {
    const Bytes bytes = kwo::record::to_bytes(original);
    EXPECT_EQ(kwo::record::encoded_size(original), bytes.size());
    // Starts at 1 so that a decoder that never sets it fails the check for 0 below.
    size_t rest = 1;
    auto decoded = kwo::record::from_bytes<T>(bytes, &rest);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(rest, 0u);
    EXPECT_TRUE(*decoded == original);
    EXPECT_EQ(kwo::record::to_bytes(*decoded), bytes);

    ChunkSource source(bytes);
    kwo::record::SourceReader reader(source);
    T streamed{};
    reader.value(streamed);
    // The reader keeps its error until asked, so the streamed value means something only after
    // finish has succeeded.
    ASSERT_TRUE(reader.finish()) << reader.error()->display();
    EXPECT_TRUE(streamed == original);
}

// Every shorter prefix of the record's bytes fails with the end of data.
template <class T>
void expect_every_cut_fails(const T& original) {
    const Bytes bytes = kwo::record::to_bytes(original);
    // Starts with no bytes at all and stops one short of the full record. The original must keep
    // within the reader's bounds, or a cut could fail with InvalidValue instead.
    for (size_t len = 0; len < bytes.size(); ++len) {
        auto r = kwo::record::from_bytes<T>(std::span<const uint8_t>(bytes.data(), len));
        ASSERT_FALSE(r) << "cut at " << len;
        EXPECT_EQ(r.error().kind, Kind::EndOfData) << "cut at " << len << ": " << r.error().display();
    }
}

// One change to the busy modules and what the reader must say about it. The text in `expected` is
// the rule as the error words it.
struct Mutation {
    const char* name;
    std::function<void(Sh7750&)> change;
    const char* expected;  // nullptr: still a valid record
    // The refused number as the error reports it; it is not looked at when the record is valid.
    uint64_t value = 0;
};

// Encoding does not check the bounds, so a bad record is made by changing the modules and writing
// them out. A record that is accepted must also behave like the modules it came from.
void run_mutations(std::span<const Mutation> cases) {
    for (const Mutation& c : cases) {
        SCOPED_TRACE(c.name);
        Sh7750 m = busy_modules(false);
        c.change(m);
        const Bytes bytes = kwo::record::to_bytes(m);
        auto r = kwo::record::from_bytes<Sh7750>(bytes);
        if (!c.expected) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(*r == m);
            // The run changes what it is given, so it works on a copy and `m` stays as it was
            // encoded.
            Sh7750 copy = m;
            EXPECT_EQ(exercise(*r), exercise(copy));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::InvalidValue);
        EXPECT_EQ(r.error().expected, c.expected);
        EXPECT_EQ(r.error().value, c.value);
        EXPECT_NE(r.error().display().find(c.expected), std::string::npos) << r.error().display();
    }
}

// Two registers of all ones, then two zeros. Small numbers take one byte; the mark 0xFB announces
// two bytes and 0xFC four, low byte first.
const Bytes TIMER_AT_POWER_ON = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};

TEST(Sh7750Saved, PowerOnStateInFieldOrder) {
    // The zeros at the end stand for the enabled flag, 4 * 4 channel registers, dmaor, end_delay,
    // 4 * 7 statistics numbers, an empty armed queue and four absent countdowns: 52 bytes in all.
    const Bytes expected = cat({
        {0x00, 0x00, 0x00},  // registers, scscr1, scscr2
        TIMER_AT_POWER_ON,
        TIMER_AT_POWER_ON,
        TIMER_AT_POWER_ON,
        {0x00, 0x00, 0x00},                  // tstr, cycle_acc, rfcr
        {0x00, 0x00, 0x00, 0x00},            // scif_tx_log, sci_tx_log, sci_rx, scif_rx
        {0x00, 0x00, 0x00, 0x00},            // sci_tx_busy, scif_tx_fifo, scif_char_left, stray_accesses
        {0xFB, 0x00, 0x41, 0x01},            // port_a_input 0x4100, port_a_pin14
        {0x00, 0x00, 0x00},                  // wtcnt, wtcsr, wdt_prescale
        zeros(1 + 16 + 1 + 1 + 28 + 1 + 4),  // the DMA controller, all zero
    });
    EXPECT_EQ(kwo::record::to_bytes(Sh7750{}), expected);
    EXPECT_EQ(kwo::record::to_bytes(Timer{}), TIMER_AT_POWER_ON);
    // Three values fit in one byte each, while 0x0120 needs the two-byte form FB 20 01.
    EXPECT_EQ(kwo::record::to_bytes(Timer{9, 5, 0x0120, 3}), (Bytes{0x09, 0x05, 0xFB, 0x20, 0x01, 0x03}));
}

// Every field holds its own value, so that any two fields out of place show.
TEST(Sh7750Saved, EveryFieldInItsPlace) {
    Sh7750 m;
    m.registers = {{0x10, 0x11}};
    m.scscr1 = 0x21;
    m.scscr2 = 0x22;
    m.timers = {Timer{1, 2, 3, 4}, Timer{5, 6, 7, 8}, Timer{9, 10, 11, 12}};
    m.tstr = 0x05;
    m.cycle_acc = 3;
    // Too large for one byte, so it appears as FB FF 03 between fields of one byte.
    m.rfcr = 0x3FF;
    m.scif_tx_log = {0xA1};
    m.sci_tx_log = {0xA2, 0xA3};
    m.sci_rx = {0xA4};
    m.scif_rx = {0xA5, 0xA6, 0xA7};
    m.sci_tx_busy = 0x30;
    m.scif_tx_fifo = {0xA8};
    m.scif_char_left = 0x31;
    m.stray_accesses = {{0x40, 0x41}};
    m.port_a_input = 0x1234;
    m.port_a_pin14 = false;
    m.wtcnt = 0x50;
    m.wtcsr = 0x51;
    m.wdt_prescale = 0x52;
    Dmac& d = m.dmac;
    d.enabled = true;
    // Gives the channel registers the values 0x60 to 0x6F and the statistics 0x80 to 0x9B in field
    // order, so the expected bytes are two plain ascending runs.
    for (uint32_t n = 0; n < 4; ++n) {
        d.channels[n] = {0x60 + 4 * n, 0x61 + 4 * n, 0x62 + 4 * n, 0x63 + 4 * n};
        d.channel_stats[n] = {0x80 + 7 * n,
                              0x81 + 7 * n,
                              0x82 + 7 * n,
                              {0x83 + 7 * n, 0x84 + 7 * n, 0x85 + 7 * n, 0x86 + 7 * n}};
    }
    d.dmaor = 0x70;
    d.end_delay = 0x71;
    // Out of numerical order on purpose, since the queue must be saved as it stands.
    d.armed = {3, 1};
    d.countdowns = {std::nullopt, 0x72, std::nullopt, 0x73};

    Bytes dmac_bytes = {0x01};
    for (uint8_t b = 0x60; b < 0x70; ++b) dmac_bytes.push_back(b);
    dmac_bytes.insert(dmac_bytes.end(), {0x70, 0x71});
    for (uint8_t b = 0x80; b < 0x9C; ++b) dmac_bytes.push_back(b);
    // The armed queue is its length 2 and then channels 3 and 1. Of the countdowns, an absent one
    // is a single 0 and a present one is a 1 followed by its value.
    dmac_bytes.insert(dmac_bytes.end(), {0x02, 0x03, 0x01, 0x00, 0x01, 0x72, 0x00, 0x01, 0x73});
    const Bytes expected = cat({
        {0x01, 0x10, 0x11, 0x21, 0x22},
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C},
        {0x05, 0x03, 0xFB, 0xFF, 0x03},
        {0x01, 0xA1, 0x02, 0xA2, 0xA3, 0x01, 0xA4, 0x03, 0xA5, 0xA6, 0xA7},
        {0x30, 0x01, 0xA8, 0x31, 0x01, 0x40, 0x41},
        {0xFB, 0x34, 0x12, 0x00, 0x50, 0x51, 0x52},
        dmac_bytes,
    });
    EXPECT_EQ(kwo::record::to_bytes(m), expected);
    expect_round_trip(m);
}

TEST(Sh7750Saved, GoldenBytesOfSmallPieces) {
    // The register store goes out in ascending address order, whatever order filled it.
    Sh7750 m;
    // The higher address is written first but must come second in the bytes.
    m.write(IPRB, 2, 0x1000);
    m.write(IPRA, 2, 0x5500);
    // The count 2, then address and value of each cell: 0xFFD00004 with 0x5500 and 0xFFD00008 with
    // 0x1000.
    const Bytes store = {0x02, 0xFC, 0x04, 0x00, 0xD0, 0xFF, 0xFB, 0x00, 0x55,
                         0xFC, 0x08, 0x00, 0xD0, 0xFF, 0xFB, 0x00, 0x10};
    const Bytes bytes = kwo::record::to_bytes(m);
    ASSERT_GE(bytes.size(), store.size());
    // The register store is the first field, so comparing the start of the record is enough.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + store.size()), store);

    // Serial queues and logs, and the stray-access map.
    Sh7750 s;
    s.write(SCFTDR2, 1, 0xAB);  // log and FIFO, one character time of 640
    const uint8_t midi[] = {0x90, 0x40};
    s.serial_rx_push(1, midi);
    // Two reads of the same address make one entry with the count 2.
    s.read(0xF0000000, 4);
    s.read(0xF0000000, 4);
    const Bytes serial = cat({
        {0x00},                                      // rfcr
        {0x01, 0xAB},                                // scif_tx_log
        {0x00},                                      // sci_tx_log
        {0x02, 0x90, 0x40},                          // sci_rx
        {0x00},                                      // scif_rx
        {0x00},                                      // sci_tx_busy
        {0x01, 0xAB},                                // scif_tx_fifo
        {0xFB, 0x80, 0x02},                          // scif_char_left 640
        {0x01, 0xFC, 0x00, 0x00, 0x00, 0xF0, 0x02},  // stray_accesses {0xF0000000: 2}
    });
    const Bytes sb = kwo::record::to_bytes(s);
    // 3 + 36 + 2 = 41. This holds only while the steps above leave the register store empty and
    // the fields before rfcr at their power-on sizes.
    const size_t at = 3 + 3 * TIMER_AT_POWER_ON.size() + 2;  // after cycle_acc
    ASSERT_GE(sb.size(), at + serial.size());
    EXPECT_EQ(Bytes(sb.begin() + at, sb.begin() + at + serial.size()), serial);
}

TEST(Sh7750Saved, RoundTripOfABusyState) {
    const Sh7750 forward = busy_modules(false);
    const Sh7750 backward = busy_modules(true);
    ASSERT_EQ(forward.registers.size(), 58u);  // the stray writes land in the store too
    ASSERT_EQ(forward.stray_accesses, (std::map<uint32_t, uint64_t>{{0xF0000000, 1}, {0xF0000004, 2}}));
    // These checks make sure that the state really is busy; with empty queues the round trip would
    // prove little.
    ASSERT_FALSE(forward.dmac.armed.empty());
    ASSERT_FALSE(forward.scif_tx_fifo.empty());
    ASSERT_NE(forward.sci_tx_busy, 0u);
    EXPECT_TRUE(forward == backward);
    // Equal modules must give equal bytes, whatever order their register store was filled in.
    EXPECT_EQ(kwo::record::to_bytes(forward), kwo::record::to_bytes(backward));
    expect_round_trip(forward);

    // The decoded modules go on exactly as the original.
    Sh7750 original = forward;
    auto decoded = kwo::record::from_bytes<Sh7750>(kwo::record::to_bytes(forward));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(exercise(*decoded), exercise(original));
    // Compares the whole state after the run as well, including parts that the observations do not
    // cover.
    EXPECT_TRUE(*decoded == original);
}

// Rejected cases lie just past a bound or far beyond it, and the accepted ones sit right on it: an
// accumulator of 3, 16 FIFO bytes, a count of 0xFFFFFF. With two bad store addresses the lower one
// is reported, as the store is saved in ascending order. Channel 0 is already armed in the busy
// modules, so pushing it once more makes the duplicate.
TEST(Sh7750Saved, ReadingChecksTheRecordsBounds) {
    // clang-format off
    const Mutation cases[] = {
        {"store address with low bits set", [](Sh7750& m) { m.registers[0xFF940002] = 7; m.registers[0xFF950001] = 1; },
         "register store addresses with the two low bits clear", 0xFF940002},
        {"accumulator of 4", [](Sh7750& m) { m.cycle_acc = 4; }, "a cycle accumulator below 4", 4},
        {"accumulator far too large", [](Sh7750& m) { m.cycle_acc = ~uint64_t(0); },
         "a cycle accumulator below 4", ~uint64_t(0)},
        {"SCIF FIFO of 17", [](Sh7750& m) { m.scif_tx_fifo.resize(17, 0x55); },
         "an SCIF transmit FIFO of at most 16 bytes", 17},
        {"DMA count of 25 bits", [](Sh7750& m) { m.dmac.channels[3].dmatcr = 0x1000000; },
         "a DMA transfer count of at most 24 bits", 0x1000000},
        {"DMA channel 4 armed", [](Sh7750& m) { m.dmac.armed.push_back(4); }, "armed DMA channel numbers below 4", 4},
        {"DMA channel armed twice", [](Sh7750& m) { m.dmac.armed.push_back(0); },
         "each DMA channel armed at most once", 0},
        // The bounds themselves are valid.
        {"highest cell address", [](Sh7750& m) { m.registers[0xFFFFFFFC] = 1; }, nullptr},
        {"accumulator of 3", [](Sh7750& m) { m.cycle_acc = 3; }, nullptr},
        {"full SCIF FIFO", [](Sh7750& m) { m.scif_tx_fifo.resize(16, 0x55); }, nullptr},
        {"DMA count of 24 bits", [](Sh7750& m) { m.dmac.channels[3].dmatcr = 0xFFFFFF; }, nullptr},
        {"every DMA channel armed", [](Sh7750& m) { m.dmac.armed = {3, 2, 1, 0}; }, nullptr},
    };
    // clang-format on
    run_mutations(cases);
}

TEST(Sh7750Saved, ACutAtEveryLengthFailsWithEndOfData) {
    expect_every_cut_fails(small_modules());
    // 0x0120 takes three bytes, so some of the cuts fall inside a number.
    expect_every_cut_fails(Timer{9, 5, 0x0120, 3});
}

TEST(DmacSaved, GoldenBytes) {
    Dmac d;
    d.enabled = true;
    d.end_delay = 5442;
    d.write(dmac::DMAOR_ADDRESS, dmac::DMAOR_DME);
    d.write(SAR(2), 0x0C000000);
    d.write(DAR(2), 0x0C001000);
    d.write(DMATCR(2), 4);
    // 0x1031 has the DE bit set, which arms channel 2; that is where the armed entry in the
    // expected bytes comes from.
    d.write(CHCR(2), 0x1031);
    // 1000 is 0x3E8 and is written as FB E8 03 behind the byte that marks it present.
    d.countdowns[1] = 1000;
    // 300 is the one number here that needs the longer form, FB 2C 01, so these seven numbers take
    // nine bytes.
    d.channel_stats[0] = {1, 2, 300, {5, 6, 7, 8}};
    const Bytes expected = cat({
        {0x01},                                                        // enabled
        zeros(8),                                                      // channels 0 and 1
        {0xFC, 0x00, 0x00, 0x00, 0x0C, 0xFC, 0x00, 0x10, 0x00, 0x0C},  // channel 2: sar, dar
        {0x04, 0xFB, 0x31, 0x10},                                      // dmatcr, chcr
        zeros(4),                                                      // channel 3
        {0x01},                                                        // dmaor
        {0xFB, 0x42, 0x15},                                            // end_delay
        {0x01, 0x02, 0xFB, 0x2C, 0x01, 0x05, 0x06, 0x07, 0x08},        // channel_stats[0]
        zeros(21),                                                     // channel_stats[1..3]
        {0x01, 0x02},                                                  // armed: channel 2
        {0x00, 0x01, 0xFB, 0xE8, 0x03, 0x00, 0x00},                    // countdowns
    });
    EXPECT_EQ(kwo::record::to_bytes(d), expected);
    expect_round_trip(d);
}

TEST(DmacSaved, RoundTripOfArmedAndCountingChannels) {
    const Dmac d = busy_modules(false).dmac;
    // The order in which busy_modules wrote the CHCRs. Channel 3 is still queued although one of
    // its units is done.
    ASSERT_EQ(d.armed, (std::deque<uint64_t>{2, 0, 3}));
    ASSERT_TRUE(d.countdowns[1]);
    expect_round_trip(d);
    // The count is at its 24-bit limit, while CHCR may hold any 32 bits.
    expect_round_trip(dmac::Channel{1, 2, 0xFFFFFF, 0xFFFFFFFF});
    // Includes the largest 64-bit number, which needs the longest form a number can take.
    expect_round_trip(dmac::ChannelStats{~uint64_t(0), 1, 2, {3, 4, 5, 6}});
}

// A repeat counts wherever it stands: in {3, 1, 0, 1} the two are not neighbours. Five entries
// with a repeat are refused for the repeat, not for the length. The empty queue and all four
// channels in mixed order are both valid.
TEST(DmacSaved, ReadingRejectsABadArmedQueue) {
    struct Case {
        std::deque<uint64_t> armed;
        const char* expected;  // nullptr: accepted
        uint64_t value = 0;
    };
    // clang-format off
    const Case cases[] = {
        {{4}, "armed DMA channel numbers below 4", 4},
        {{1, std::numeric_limits<uint64_t>::max()}, "armed DMA channel numbers below 4",
         std::numeric_limits<uint64_t>::max()},
        {{2, 2}, "each DMA channel armed at most once", 2},
        {{3, 1, 0, 1}, "each DMA channel armed at most once", 1},
        {{0, 1, 2, 3, 0}, "each DMA channel armed at most once", 0},
        {{}, nullptr},
        {{3, 0, 2, 1}, nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        Dmac d = busy_modules(false).dmac;
        // Replaces the whole queue, so each case is judged without the channels that busy_modules
        // armed.
        d.armed = c.armed;
        SCOPED_TRACE(testing::PrintToString(std::vector<uint64_t>(c.armed.begin(), c.armed.end())));
        auto r = kwo::record::from_bytes<Dmac>(kwo::record::to_bytes(d));
        if (!c.expected) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(*r == d);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::InvalidValue);
        EXPECT_EQ(r.error().expected, c.expected);
        EXPECT_EQ(r.error().value, c.value);
    }
}

TEST(DmacSaved, ReadingRejectsACountWiderThan24Bits) {
    // Puts the bad count in each channel in turn, so a check that covered only some of them would
    // fail here.
    for (unsigned n = 0; n < 4; ++n) {
        Dmac d = busy_modules(false).dmac;
        d.channels[n].dmatcr = 0xFFFFFFFF;
        auto r = kwo::record::from_bytes<Dmac>(kwo::record::to_bytes(d));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, Kind::InvalidValue);
        EXPECT_EQ(r.error().expected, "a DMA transfer count of at most 24 bits");
    }
    // The statistics' copy of the registers is only kept, never used.
    Dmac d;
    d.channel_stats[2].last_regs.dmatcr = 0xFFFFFFFF;
    expect_round_trip(d);
}

TEST(DmacSaved, ACutAtEveryLengthFailsWithEndOfData) {
    Dmac d;
    d.enabled = true;
    d.channels[1] = {0x0C000000, 0x0C100000, 300, 0x1031};
    d.armed = {1};
    // 70000 is above 65535 and so takes the four-byte form, which puts several cuts inside one
    // number.
    d.countdowns[3] = 70000;
    d.channel_stats[1].bytes = 1000;
    expect_every_cut_fails(d);
}

}  // namespace
}  // namespace machine
