#pragma once
// The front-panel controller on the SCIF link: it scans switches, knobs, the
// value dial, the analog controls and the touch screen, and exchanges 4-byte
// messages with the guest. Replies and input reach the guest at the board's
// panel polls (every 4,096 cycles of device time).
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kwo/record.h"

namespace machine {

namespace panel {

using Message = std::array<uint8_t, 4>;

struct Touch {
    bool pressed = false;
    uint16_t raw_x = 0;
    uint16_t raw_y = 0;
    uint64_t next_report = 0;
    bool release_pending = false;
    bool operator==(const Touch&) const = default;
};

template <class V>
void fields(V& v, Touch& t) {
    v(t.pressed, t.raw_x, t.raw_y, t.next_report, t.release_pending);
}

// The panel's 26 switches, by panel switch index.
// clang-format off
enum class Switch : uint8_t {
    S0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12,
    S13, S14, S15, S16, S17, S18, S19, S20, S21, S22, S23, S24, S25,
};
inline constexpr std::array<uint8_t, 26> SWITCH_NUMBERS = {
    0x00, 0x01, 0x02, 0x18, 0x19, 0x1A, 0x10, 0x11, 0x12, 0x08, 0x09, 0x0A, 0x20,
    0x21, 0x22, 0x2C, 0x2D, 0x2E, 0x33, 0x34, 0x35, 0x36, 0x3B, 0x3C, 0x3D, 0x3E,
};
// clang-format on
constexpr uint8_t switch_number(Switch s) { return SWITCH_NUMBERS[uint8_t(s)]; }

inline constexpr uint64_t TAP_HOLD = 24'000'000;              // 100 ms
inline constexpr uint64_t TAP_SPACING = 12'000'000;           // 50 ms
inline constexpr uint64_t DIAL_SPACING = 2'400'000;           // 10 ms
inline constexpr uint64_t TOUCH_REPORT_INTERVAL = 1'920'000;  // 8 ms
inline constexpr size_t LOG_LIMIT = 64;

// Calibrated value of a raw 10-bit touch value (x or y table).
double interp(bool y_axis, uint16_t raw);

}  // namespace panel

class Panel {
  public:
    std::array<uint16_t, 32> analog;
    std::array<uint8_t, 8> banks{};
    std::vector<uint8_t> rx;
    uint64_t messages = 0;
    std::map<uint8_t, uint64_t> command_counts;
    std::vector<panel::Message> log;
    bool reported = false;
    panel::Touch touch;
    std::deque<std::pair<uint64_t, panel::Message>> timed_queue;  // not saved

    Panel() {
        analog.fill(512);
        analog[11] = 0;
    }

    // The guest's bytes in; the replies (full state reports) out.
    std::vector<uint8_t> host_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> set_analog(uint8_t index, uint16_t value);
    void tap_switch(uint64_t now, panel::Switch s);
    // Inserts after every entry due at or before `cycle`.
    void queue(uint64_t cycle, uint32_t message);
    void set_touch(uint64_t now, bool pressed, double x, double y);
    std::vector<uint8_t> touch_reports(uint64_t now);
    std::vector<uint8_t> switch_reports(uint64_t now);
    std::vector<uint8_t> full_report() const;
    // A switch release still waits in the timed queue. The queue is not part
    // of the saved state, so a capture taken now would leave the switch held.
    bool release_queued() const;

    bool operator==(const Panel&) const = default;
};

// Saved form: every field but the timed queue, which is empty after a restore.
// The partial guest message is at most 3 bytes led by a command byte, and the
// log holds at most the first 64 messages.
template <class V>
void fields(V& v, Panel& p) {
    v(p.analog, p.banks, p.rx);
    v.check(p.rx.size() <= 3, p.rx.size(), "a partial panel message of at most 3 bytes");
    v.check(p.rx.empty() || (p.rx[0] & 0x80) != 0, p.rx.empty() ? 0u : unsigned(p.rx[0]),
            "a partial panel message led by a command byte");
    v(p.messages, p.command_counts, p.log);
    v.check(p.log.size() <= panel::LOG_LIMIT, p.log.size(), "a panel message log of at most 64 messages");
    v(p.reported, p.touch);
}

class Board;
// Hands the guest's new SCIF bytes to the panel and queues its replies, the
// touch reports and the due timed messages for the guest.
void poll_panel(Board& board, uint64_t& position, uint64_t now);

}  // namespace machine
