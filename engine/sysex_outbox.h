#pragma once
// The queue of messages waiting for the emulated MIDI input, which merges
// redundant edits while they wait, and the parser that cuts the instrument's
// MIDI output into card data-set messages.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "engine/card_sysex.h"

namespace kwo_engine {

struct Queued {
    Bytes bytes;        // the whole message as it will be delivered
    bool file = false;  // part of a .syx file transfer
    bool operator==(const Queued&) const = default;
};

// Header length (header plus address) of a synth, MD-1 or MD-2 data-set
// message, or nothing when the message is none of them.
std::optional<size_t> data_set_header_length(std::span<const uint8_t> m);

class SysexOutbox {
  public:
    // An editor message. Behind the last channel message it is dropped when a
    // byte-equal editor message waits (for a request, only when no data set
    // waits behind that one), or replaces in place a waiting editor data-set
    // message of the same header, address and length.
    void push(Bytes message);
    // A .syx file's messages, appended as they are.
    void push_file(std::vector<Bytes> messages);
    void clear_file();
    // Drops the waiting editor SysEx messages that are not in `keep`.
    void clear_sysex_except(std::span<const Bytes> keep);

    // The message to deliver next, taken off the queue.
    std::optional<Queued> pop();
    const std::deque<Queued>& entries() const { return queue_; }
    size_t len() const { return queue_.size(); }
    size_t file_len() const;
    bool empty() const { return queue_.empty(); }

  private:
    // Index of the first entry of the run of SysEx entries at the back.
    size_t tail_start() const;

    std::deque<Queued> queue_;
};

class SysexParser {
  public:
    static constexpr size_t MAX_MESSAGE = 1024;

    // The card data-set messages completed by these bytes, in arrival order.
    // A partial message is kept for the next call.
    std::vector<Dt1> push(std::span<const uint8_t> bytes);

    const Bytes& buffer() const { return buffer_; }
    bool in_sysex() const { return in_sysex_; }

  private:
    void reset();

    Bytes buffer_;  // bytes since the last F0, without it
    bool in_sysex_ = false;
};

// The message between F0 and F7 as a card DT1, or nothing when it is not a
// well-formed one with a correct checksum.
std::optional<Dt1> parse_card_dt1(std::span<const uint8_t> inner);

namespace card_sysex {
using kwo_engine::Queued;
using kwo_engine::SysexOutbox;
using kwo_engine::SysexParser;
}  // namespace card_sysex

}  // namespace kwo_engine
