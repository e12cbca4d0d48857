/*
 * Turns host input and guest commands into the 4-byte messages of the panel link. Guest bytes are
 * assembled into messages that may trigger a full state report, while touch state and a
 * cycle-ordered queue of switch messages wait until they are due. poll_panel ties these together:
 * it feeds in the guest's new bytes, collects the replies and due input, and pushes them to the
 * serial receiver in one batch.
 */
#include "machine/panel.h"

#include <algorithm>
#include <cmath>

#include "machine/board.h"

namespace machine {

using namespace panel;

namespace {

// clang-format off
constexpr std::array<uint16_t, 17> RAW = {0, 32, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 1023};
// Calibrated positions at the RAW breakpoints above. Both tables are flat at the end, so several
// high raw values share one position.
constexpr std::array<double, 17> CAL_X = {0, 7, 20, 45, 70, 95, 120, 146, 169, 192, 216, 239, 262, 286, 309, 319, 319};
constexpr std::array<double, 17> CAL_Y = {0, 6, 16, 36, 55, 75, 94, 114, 132, 152, 171, 191, 210, 230, 239, 239, 239};
// clang-format on

constexpr uint32_t pack(Message m) { return m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24; }

void append(std::vector<uint8_t>& out, const Message& m) { out.insert(out.end(), m.begin(), m.end()); }

// The raw value whose screen position lies nearest `pixel`; the smallest on a tie.
uint16_t raw_for(bool y_axis, double pixel) {
    // The screen runs against the calibrated value: pixel 319 on the x axis gives raw 0, and pixel
    // 0 gives raw 896, the first value that reaches 319.
    const double limit = y_axis ? 239 : 319;
    uint16_t best = 0;
    double best_distance = INFINITY;
    for (uint16_t i = 0; i < 1024; ++i) {
        const double screen = std::clamp(limit - interp(y_axis, i), 0.0, limit);
        const double distance = std::fabs(screen - pixel);
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

}  // namespace

// Interpolates linearly between the two breakpoints around `raw`: x for raw 40 lies a quarter of
// the way from 32 to 64, so it is 7 + 13 * 0.25 = 10.25. Values above 1023 are clamped first.
double panel::interp(bool y_axis, uint16_t raw) {
    const auto& cal = y_axis ? CAL_Y : CAL_X;
    raw = std::min<uint16_t>(raw, 1023);
    for (size_t k = 0; k < 16; ++k) {
        if (raw <= RAW[k + 1])
            return cal[k] + (cal[k + 1] - cal[k]) * (double(raw - RAW[k]) / double(RAW[k + 1] - RAW[k]));
    }
    return cal[16];
}

// Values are split so that the bytes after the first stay below 0x80, the mark of a leading byte:
// an analog value of 512 is sent as 0x00, 0x08. The whole report is 40 messages, 160 bytes.
std::vector<uint8_t> Panel::full_report() const {
    std::vector<uint8_t> out;
    for (uint8_t i = 0; i < 32; ++i)
        append(out, {0xB5, i, uint8_t(analog[i] & 0x3F), uint8_t((analog[i] & 0x3FF) >> 6)});
    for (uint8_t b = 0; b < 8; ++b) append(out, {0xB2, b, uint8_t(banks[b] & 0x0F), uint8_t(banks[b] >> 4)});
    return out;
}

std::vector<uint8_t> Panel::host_bytes(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> reply;
    for (uint8_t b : bytes) {
        // A byte with the top bit set starts a new message and discards an unfinished one. Data
        // bytes with no leading byte before them are skipped. `rx` outlives the call, so a message
        // may be split between polls.
        if (b & 0x80) {
            rx.assign(1, b);
            continue;
        }
        if (rx.empty()) continue;
        rx.push_back(b);
        if (rx.size() < 4) continue;
        const Message m{rx[0], rx[1], rx[2], rx[3]};
        rx.clear();
        messages += 1;
        command_counts[m[0]] += 1;
        if (log.size() < LOG_LIMIT) log.push_back(m);
        // The first complete message of any kind brings a full report; after that only 0xFC does.
        if (m[0] == 0xFC || !reported) {
            reported = true;
            auto report = full_report();
            reply.insert(reply.end(), report.begin(), report.end());
        }
    }
    return reply;
}

// Stores the value and returns its message without queueing it, so delivery is up to the caller.
// An index of 32 or more changes nothing and returns no bytes.
std::vector<uint8_t> Panel::set_analog(uint8_t index, uint16_t value) {
    if (index >= 32) return {};
    analog[index] = value & 0x3FF;
    return {0xB5, index, uint8_t(value & 0x3F), uint8_t((value & 0x3FF) >> 6)};
}

// The lowest byte of `message` goes out first, matching pack. Keeping the queue sorted by cycle
// lets switch_reports stop at the first entry that is not yet due.
void Panel::queue(uint64_t cycle, uint32_t message) {
    const Message m{uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16), uint8_t(message >> 24)};
    auto at = std::upper_bound(timed_queue.begin(), timed_queue.end(), cycle,
                               [](uint64_t c, const auto& entry) { return c < entry.first; });
    timed_queue.insert(at, {cycle, m});
}

void Panel::tap_switch(uint64_t now, Switch s) {
    const uint8_t n = switch_number(s);
    const uint8_t bank = n / 8, bit = n % 8;
    bool found = false;
    uint64_t latest = 0;
    for (const auto& [cycle, m] : timed_queue) {
        // Matches both the press (0x91) and the release (0x90) of this switch, so the new tap
        // starts after its last queued event. Two taps at cycle 0 give presses at 0 and 36,000,000
        // and releases at 24,000,000 and 60,000,000.
        if ((m[0] & 0xFE) == 0x90 && m[1] == bank && m[2] == bit) {
            latest = found ? std::max(latest, cycle) : cycle;
            found = true;
        }
    }
    const uint64_t press = found ? std::max(now, latest + TAP_SPACING) : now;
    queue(press, pack({0x91, bank, bit, 0x00}));
    queue(press + TAP_HOLD, pack({0x90, bank, bit, 0x00}));
}

void Panel::set_touch(uint64_t now, bool pressed, double x, double y) {
    if (!pressed) {
        // Only a touch that was down owes a release; repeated release calls add nothing.
        if (touch.pressed) {
            touch.pressed = false;
            touch.release_pending = true;
        }
        return;
    }
    x = std::clamp(x, 0.0, 319.0);
    y = std::clamp(y, 0.0, 239.0);
    const uint16_t rx_value = raw_for(false, x);
    const uint16_t ry_value = raw_for(true, y);
    // A new touch is due at once. Moving a held touch changes only the position and keeps the
    // report interval.
    if (!touch.pressed) {
        touch.pressed = true;
        touch.next_report = now;
    }
    touch.raw_x = rx_value;
    touch.raw_y = ry_value;
}

std::vector<uint8_t> Panel::touch_reports(uint64_t now) {
    std::vector<uint8_t> out;
    // The release goes out before any new position, so lifting and touching again between two
    // polls still reaches the guest as two touches.
    if (touch.release_pending) {
        touch.release_pending = false;
        append(out, {0x94, 0x00, 0x00, 0x00});
        append(out, {0x94, 0x01, 0x00, 0x00});
    }
    if (touch.pressed && now >= touch.next_report) {
        append(out, {0x94, 0x00, uint8_t(touch.raw_x & 0x3F), uint8_t((touch.raw_x >> 6) & 0xF)});
        append(out, {0x94, 0x01, uint8_t(touch.raw_y & 0x3F), uint8_t((touch.raw_y >> 6) & 0xF)});
        touch.next_report = now + TOUCH_REPORT_INTERVAL;
    }
    return out;
}

std::vector<uint8_t> Panel::switch_reports(uint64_t now) {
    std::vector<uint8_t> out;
    while (!timed_queue.empty() && timed_queue.front().first <= now) {
        append(out, timed_queue.front().second);
        timed_queue.pop_front();
    }
    return out;
}

// Looks for releases only, which is enough for taps: tap_switch queues one behind each press, so a
// tap is found even before its press is delivered.
bool Panel::release_queued() const {
    return std::any_of(timed_queue.begin(), timed_queue.end(),
                       [](const auto& entry) { return entry.second[0] == 0x90; });
}

void poll_panel(Board& board, uint64_t& position, uint64_t now) {
    std::vector<uint8_t> replies;
    const auto& log = board.sh7750.scif_tx_log;
    // `position` counts the log bytes already handed to the panel. Moving it to the end of the log
    // makes each guest byte count once.
    if (log.size() > position) {
        replies = board.panel.host_bytes(std::span<const uint8_t>(log).subspan(position));
        position = log.size();
    }
    auto touch = board.panel.touch_reports(now);
    auto switches = board.panel.switch_reports(now);
    replies.insert(replies.end(), touch.begin(), touch.end());
    replies.insert(replies.end(), switches.begin(), switches.end());
    board.sh7750.serial_rx_push(2, replies);
}

}  // namespace machine
