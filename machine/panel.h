#pragma once
// The front-panel controller on the SCIF link. Placeholder: it takes the
// guest's bytes and sends nothing back; the touch is never pressed and no
// timed message is ever queued.
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace machine {

namespace panel {
struct Touch {
    bool pressed = false;
    uint16_t raw_x = 0;
    uint16_t raw_y = 0;
    uint64_t next_report = 0;
    bool release_pending = false;
};
}  // namespace panel

class Panel {
public:
    panel::Touch touch;
    std::deque<std::pair<uint64_t, std::array<uint8_t, 4>>> timed_queue;

    std::vector<uint8_t> host_bytes(std::span<const uint8_t> bytes) { return {}; }
    std::vector<uint8_t> touch_reports(uint64_t now) { return {}; }
    std::vector<uint8_t> switch_reports(uint64_t now) { return {}; }
};

class Board;
// Hands the guest's new SCIF bytes to the panel and queues its replies.
void poll_panel(Board& board, uint64_t& position, uint64_t now);

}  // namespace machine
