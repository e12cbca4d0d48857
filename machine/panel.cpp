#include "machine/panel.h"

#include "machine/board.h"

namespace machine {

void poll_panel(Board& board, uint64_t& position, uint64_t now) {
    std::vector<uint8_t> replies;
    const auto& log = board.sh7750.scif_tx_log;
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
