/*
 * Feeds the panel model with guest serial bytes and user input and checks the four-byte messages
 * it returns. Input is either reported at once or put in a queue with the cycle at which it is
 * due, and the report calls take out what is due at the time given. The Machine calls stamp input
 * with the machine's clock, and the last part of the path, the poll that fills the SCIF receive
 * queue, is run on a whole board.
 */
#include "machine/panel.h"

#include <gtest/gtest.h>

#include "machine/device_time.h"
#include "machine/machine.h"
#include "machine/tests/fixtures.h"

namespace machine {
namespace {

using namespace panel;
using Bytes = std::vector<uint8_t>;

// Splits a byte stream into messages; an incomplete group at the end is dropped.
std::vector<Message> messages_of(const Bytes& bytes) {
    std::vector<Message> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
    return out;
}

TEST(Panel, GuestMessagesAndFullReports) {
    Panel p;
    // The leading 0x10 is not a command byte and must be skipped, or the message would start one
    // byte early. The full report is 40 messages of four bytes.
    const Bytes first = p.host_bytes(Bytes{0x10, 0xFC, 0x00, 0x00, 0x00});
    ASSERT_EQ(first.size(), 160u);
    auto report = messages_of(first);
    EXPECT_EQ(report.front(), (Message{0xB5, 0x00, 0x00, 0x08}));
    EXPECT_EQ(report[11], (Message{0xB5, 0x0B, 0x00, 0x00}));
    EXPECT_EQ(report.back(), (Message{0xB2, 0x07, 0x00, 0x00}));
    Panel q;
    // The second 0xFC cuts the first message short and starts a new one, so one message is
    // counted.
    EXPECT_EQ(q.host_bytes(Bytes{0xFC, 0x00, 0xFC, 0x00, 0x00, 0x00}).size(), 160u);
    EXPECT_EQ(q.messages, 1u);
    EXPECT_TRUE(q.host_bytes(Bytes{0x81, 0x00, 0x00, 0x00}).empty());  // already reported
    EXPECT_EQ(q.command_counts.at(0x81), 1u);
    EXPECT_EQ(q.host_bytes(Bytes{0xFC, 1, 2, 3}).size(), 160u);  // 0xFC always answers
    for (int i = 0; i < 70; ++i) q.host_bytes(Bytes{0x82, 0, 0, 0});
    // 0xFC twice, 0x81 once and 0x82 seventy times make 73. The log stops at 64 entries, while the
    // counts go on.
    EXPECT_EQ(q.messages, 73u);
    EXPECT_EQ(q.log.size(), 64u);
    EXPECT_EQ(q.command_counts.at(0x82), 70u);
}

TEST(Panel, AnalogReports) {
    Panel p;
    // The ten-bit value travels as its low six bits, 0x3F, and its high four, 0x0F.
    EXPECT_EQ(p.set_analog(5, 0x3FF), (Bytes{0xB5, 0x05, 0x3F, 0x0F}));
    p.set_analog(5, 0xFFFF);
    EXPECT_EQ(p.analog[5], 0x3FF);
    EXPECT_TRUE(p.set_analog(32, 1).empty());
}

TEST(Panel, TimedInput) {
    Machine m(test::flash_with({}), Model::Base, std::nullopt);
    const uint64_t t = 1000;
    m.cycles = t;
    m.tap_switch(Switch::S0);
    m.cycles = t + 1;
    m.tap_switch(Switch::S0);
    std::vector<uint64_t> times;
    for (const auto& [cycle, msg] : m.board.panel.timed_queue) times.push_back(cycle);
    // A tap is a press and a release 24000000 cycles later. The second tap comes one cycle after
    // the first but waits until 12000000 cycles after that one's release, so the two do not
    // overlap.
    EXPECT_EQ(times, (std::vector<uint64_t>{t, t + 24000000, t + 36000000, t + 60000000}));
    Panel& p = m.board.panel;
    p.timed_queue.clear();
    m.cycles = t;
    m.turn_dial(-3);
    ASSERT_EQ(p.timed_queue.size(), 3u);
    // Each dial step is a message of its own, 2400000 cycles after the one before, so the third is
    // due at t + 4800000.
    EXPECT_EQ(p.timed_queue[2].first, t + 4800000);
    EXPECT_EQ(p.timed_queue[2].second, (Message{0x95, 0x00, 0x0F, 0x0F}));
    p.timed_queue.clear();
    // The count 128 does not fit a signed byte, so this extreme shows whether it is negated there.
    m.turn_dial(-128);
    EXPECT_EQ(p.timed_queue.size(), 128u);
    p.timed_queue.clear();
    m.turn_dial(0);
    m.set_knob(8, 10);
    EXPECT_TRUE(p.timed_queue.empty());
    // 200 is limited to 127, not cut to its low seven bits, which would give 72.
    m.set_knob(3, 200);
    m.set_switch(Switch::S21, true);  // switch number 0x36
    EXPECT_EQ(p.timed_queue[0].second, (Message{0xC0, 0x03, 0x7F, 0x00}));
    EXPECT_EQ(p.timed_queue[1].second, (Message{0x91, 0x06, 0x06, 0x00}));
    // Due messages leave in order; later ones wait.
    p.queue(t + 10, 0x000100C1);
    EXPECT_EQ(p.switch_reports(t + 9).size(), 8u);
    EXPECT_EQ(p.switch_reports(t + 10), (Bytes{0xC1, 0x00, 0x01, 0x00}));
}

TEST(Panel, TouchCalibration) {
    struct Case {
        double x, y;
        uint16_t raw_x, raw_y;
    };
    // Raw values fall as the coordinates grow, and points off the screen count as its edge: -5 as
    // 0, 500 as 239. The scale is not one straight line, which would give about 447 at x = 160,
    // not 420.
    const Case cases[] = {
        {0, 0, 896, 832}, {319, 239, 0, 0}, {160, 120, 420, 402}, {100, 50, 584, 634}, {-5, 500, 896, 0}};
    for (const Case& c : cases) {
        Panel p;
        p.set_touch(0, true, c.x, c.y);
        EXPECT_EQ(p.touch.raw_x, c.raw_x) << c.x;
        EXPECT_EQ(p.touch.raw_y, c.raw_y) << c.y;
    }
}

TEST(Panel, TouchReports) {
    Panel p;
    p.set_touch(5000, true, 160, 120);
    EXPECT_EQ(p.touch_reports(5000),
              (Bytes{0x94, 0x00, 420 & 0x3F, 420 >> 6, 0x94, 0x01, 402 & 0x3F, 402 >> 6}));
    // A held touch is reported again only after 1920000 cycles.
    EXPECT_TRUE(p.touch_reports(5000 + 1919999).empty());
    EXPECT_EQ(p.touch_reports(5000 + 1920000).size(), 8u);
    Panel q;
    q.set_touch(0, true, 10, 10);
    // The release comes before the press was ever reported, so only the release goes out.
    q.set_touch(10, false, 0, 0);
    EXPECT_EQ(q.touch_reports(4096), (Bytes{0x94, 0, 0, 0, 0x94, 1, 0, 0}));  // release, no coordinates
    q.set_touch(20, false, 0, 0);  // a release without a press does nothing
    EXPECT_FALSE(q.touch.release_pending);
}

TEST(Panel, PollDeliversToTheScifReceiveQueue) {
    Board b = test::make_board();
    b.sh7750.scif_tx_log = {0xFC, 0, 0, 0};
    b.panel.queue(9000, 0x000000C0);
    uint64_t cursor = 0;
    advance_slow(b, cursor, 0, 8192);
    // The cursor marks how much of the guest's transmit log the panel has taken in, so the command
    // is not answered twice.
    EXPECT_EQ(cursor, 4u);
    EXPECT_EQ(b.sh7750.scif_rx.size(), 160u);  // the report; the timed message is not due
    // Polls fall on multiples of 4096 cycles, so the message due at 9000 has to wait for the one
    // at 12288.
    EXPECT_EQ(event_cap_miss(b, cursor, 8192), 12288u);
    advance_slow(b, cursor, 8192, 12288);
    EXPECT_EQ(b.sh7750.scif_rx.size(), 164u);
    EXPECT_EQ(b.sh7750.scif_rx.back(), 0x00);
}

// A tap's release stays queued for 100 ms after its press went out; a capture
// must wait until it has been delivered.
TEST(Panel, ReleaseQueuedUntilTheTapEnds) {
    Panel p;
    EXPECT_FALSE(p.release_queued());
    p.queue(0, 0x000000C0);  // a knob message is not a release
    EXPECT_FALSE(p.release_queued());
    p.tap_switch(1000, Switch::S3);
    EXPECT_TRUE(p.release_queued());
    EXPECT_EQ(p.switch_reports(1000).size(), 8u);  // the knob message and the press
    EXPECT_TRUE(p.release_queued());
    // The release is due exactly at the end of the hold; one cycle earlier nothing leaves and the
    // release is still queued.
    EXPECT_TRUE(p.switch_reports(1000 + TAP_HOLD - 1).empty());
    EXPECT_TRUE(p.release_queued());
    EXPECT_EQ(p.switch_reports(1000 + TAP_HOLD), (Bytes{0x90, 0x03, 0x00, 0x00}));
    EXPECT_FALSE(p.release_queued());
}

}  // namespace
}  // namespace machine
