/*
 * Holds messages in one queue until pop() takes them from the front, and decodes card messages
 * coming the other way. push() compares a new editor message with the SysEx run at the back of the
 * queue, then drops it, overwrites a waiting one or appends it. File entries share the queue but
 * are flagged, so merging leaves them alone. On the output side, SysexParser collects bytes
 * between F0 and F7, across calls if needed, and hands them to parse_card_dt1().
 */
#include "engine/sysex_outbox.h"

#include <algorithm>

namespace kwo_engine {

namespace {

bool is_sysex(const Queued& q) { return !q.bytes.empty() && q.bytes[0] == 0xF0; }

}  // namespace

std::optional<size_t> data_set_header_length(std::span<const uint8_t> m) {
    // The bounds check makes a truncated message simply fail to match. Byte 2, the device byte, is
    // not compared.
    auto at = [&](size_t i, uint8_t v) { return i < m.size() && m[i] == v; };
    if (!at(0, 0xF0) || !at(1, 0x41)) return std::nullopt;
    if (at(3, 0x00) && at(4, 0x53) && at(5, 0x12)) return 10;
    if (at(3, 0x14) && at(4, 0x12)) return 8;
    if (at(3, 0x00) && at(4, 0x00) && at(5, 0x0D) && at(6, 0x12)) return 11;
    return std::nullopt;
}

// Returns the queue size when the last entry is a channel message. Both loops in push() then run
// zero times and the message is appended, so no edit moves ahead of a note already queued.
size_t SysexOutbox::tail_start() const {
    size_t i = queue_.size();
    while (i > 0 && is_sysex(queue_[i - 1])) --i;
    return i;
}

void SysexOutbox::push(Bytes m) {
    const size_t tail = tail_start();
    auto n = data_set_header_length(m);
    // A request (any message that is no data set) answers with what the
    // memory holds when it is delivered: one waiting ahead of a data set
    // queued since does not stand in for it, or the answer would predate the
    // write.
    const auto data_set_after = [&](size_t i) {
        for (size_t j = i + 1; j < queue_.size(); ++j)
            if (data_set_header_length(queue_[j].bytes)) return true;
        return false;
    };
    for (size_t i = tail; i < queue_.size(); ++i) {
        // With a request and then a data set waiting, the same request is queued again; with the
        // data set first and the request behind it, the repeat is dropped.
        if (!queue_[i].file && queue_[i].bytes == m && (n || !data_set_after(i))) return;
    }
    // At least one data byte, the checksum and F7 must follow the address; shorter messages are
    // appended.
    if (n && m.size() >= *n + 3) {
        for (size_t i = tail; i < queue_.size(); ++i) {
            Queued& q = queue_[i];
            if (q.file || q.bytes.size() != m.size() || data_set_header_length(q.bytes) != n) continue;
            if (!std::equal(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(*n), q.bytes.begin()))
                continue;
            // The whole message is replaced, so the checksum matches the new data, and the edit
            // keeps its earlier place in the queue.
            q.bytes = std::move(m);
            return;
        }
    }
    queue_.push_back({std::move(m), false});
}

void SysexOutbox::push_file(std::vector<Bytes> messages) {
    for (Bytes& m : messages) queue_.push_back({std::move(m), true});
}

void SysexOutbox::clear_file() {
    std::erase_if(queue_, [](const Queued& q) { return q.file; });
}

void SysexOutbox::clear_sysex_except(std::span<const Bytes> keep) {
    std::erase_if(queue_, [&](const Queued& q) {
        if (q.file || !is_sysex(q)) return false;
        return std::find(keep.begin(), keep.end(), q.bytes) == keep.end();
    });
}

std::optional<Queued> SysexOutbox::pop() {
    if (queue_.empty()) return std::nullopt;
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    return q;
}

size_t SysexOutbox::file_len() const {
    return static_cast<size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Queued& q) { return q.file; }));
}

std::optional<Dt1> parse_card_dt1(std::span<const uint8_t> b) {
    if (b.size() < 2 || b[0] != 0x41 || b[1] >= 0x20) return std::nullopt;
    size_t body_start = 0;
    uint8_t kind = 0;
    if (b.size() >= 4 && b[2] == 0x14 && b[3] == 0x12) {
        body_start = 4;
        kind = CARD_MD1;
    } else if (b.size() >= 6 && b[2] == 0x00 && b[3] == 0x00 && b[4] == 0x0D && b[5] == 0x12) {
        body_start = 6;
        kind = CARD_MD2;
    } else {
        return std::nullopt;
    }
    const size_t groups = static_cast<size_t>(address_groups(kind));
    // The body (address and data) lies between the header and the checksum.
    if (b.size() < body_start + groups + 1) return std::nullopt;
    std::span<const uint8_t> body = b.subspan(body_start, b.size() - 1 - body_start);
    uint8_t sum = 0;
    for (uint8_t x : body) sum = static_cast<uint8_t>(sum + x);
    // Body and checksum together must add up to a multiple of 128: body 01 02 7F sums to 130, so
    // the checksum is 7E (126). The 8-bit wrap of the sum does no harm because 256 is itself such
    // a multiple.
    if (b.back() != ((0 - sum) & 0x7F)) return std::nullopt;
    Dt1 d;
    d.kind = kind;
    // Each address byte carries seven bits, most significant first: 01 02 03 becomes 16384 + 256 +
    // 3 = 16643.
    for (size_t g = 0; g < groups; ++g) d.address = (d.address << 7) | (body[g] & 0x7F);
    d.data.assign(body.begin() + static_cast<std::ptrdiff_t>(groups), body.end());
    return d;
}

void SysexParser::reset() {
    buffer_.clear();
    in_sysex_ = false;
}

std::vector<Dt1> SysexParser::push(std::span<const uint8_t> bytes) {
    std::vector<Dt1> out;
    for (uint8_t c : bytes) {
        if (c >= 0xF8) continue;  // real-time bytes neither end nor interrupt a message
        if (c == 0xF0) {
            // An F0 inside an unfinished message abandons that message and starts a new one.
            buffer_.clear();
            in_sysex_ = true;
        } else if (c == 0xF7) {
            if (in_sysex_) {
                if (auto d = parse_card_dt1(buffer_)) out.push_back(std::move(*d));
            }
            reset();
        } else if (c >= 0x80) {
            // Another status byte cuts the message off; data bytes after it are ignored until the
            // next F0.
            reset();
        } else if (in_sysex_) {
            // Bounds the memory an unending message can take. The rest of an oversized message is
            // skipped, since reset() also clears in_sysex_.
            if (buffer_.size() >= MAX_MESSAGE) {
                reset();
            } else {
                buffer_.push_back(c);
            }
        }
    }
    return out;
}

}  // namespace kwo_engine
