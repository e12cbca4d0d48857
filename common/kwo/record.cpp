/*
 * Moves the bytes of encoded records between the typed visitors and memory, a sink or a source,
 * and words the decoding failures. The writer and reader bases turn values into byte runs and call
 * put_bytes, take_bytes, take_vector and skip here. SinkWriter gathers small runs in a buffer, so
 * finish() must come last. SourceReader sends its reads through pull(), which drains the buffer
 * before it asks the source for more, and short_read() turns a shortfall into the reader's
 * failure.
 */
#include "kwo/record.h"

#include "kwo/huge_pages.h"
#include "kwo/strfmt.h"

namespace kwo::record {

namespace {

// A byte vector this long is laid on huge pages where the system allows.
constexpr uint64_t HUGE_VECTOR = uint64_t(8) << 20;

std::string field_name(uint32_t bits, bool is_signed) {
    return strfmt("%s %u-bit field", is_signed ? "a signed" : "an unsigned", bits);
}

}  // namespace

DecodeError DecodeError::bad_variant(uint64_t index, uint32_t variants) {
    return invalid_value(index, "variant index 0 <= i < " + std::to_string(variants));
}

std::string DecodeError::display() const {
    auto v = static_cast<unsigned long long>(value);
    switch (kind) {
        case Kind::EndOfData:
            return strfmt("unexpected end of data: %llu more byte%s needed", v, v == 1 ? "" : "s");
        case Kind::IntegerWidth:
            // Zero stands for marker 255, which announces no width. Otherwise a 16-bit field that
            // meets marker 252 reports "a 32-bit value in an unsigned 16-bit field".
            if (announced_bits == 0)
                return strfmt("invalid integer width: the reserved marker 0xFF in %s",
                              field_name(field_bits, is_signed).c_str());
            return strfmt("invalid integer width: a %u-bit value in %s", announced_bits,
                          field_name(field_bits, is_signed).c_str());
        case Kind::InvalidBool:
            return strfmt("invalid boolean byte %llu, expected 0 or 1", v);
        case Kind::InvalidTag:
            return strfmt("invalid option tag %llu, expected a tag in the range 0 to 1", v);
        case Kind::InvalidValue:
            // value holds the two's complement bits, so the cast brings the sign back: all ones
            // prints as -1.
            if (is_signed)
                return strfmt("invalid value: integer `%lld`, expected %s", static_cast<long long>(value),
                              expected.c_str());
            return strfmt("invalid value: integer `%llu`, expected %s", v, expected.c_str());
        case Kind::InvalidLength:
            return strfmt("invalid length %llu, expected %s", v, expected.c_str());
        case Kind::Source:
            return cause.display();
    }
    return "invalid payload";
}

kwo::Error DecodeError::to_error() const { return kwo::Error(display()); }

// ---------------------------------------------------------------------------------

void SinkWriter::put_bytes(const uint8_t* p, size_t n) {
    // An exact fit stays buffered: with 8000 bytes used, 192 more are copied, while 193 force a
    // flush first.
    if (used_ + n <= BUFFER) {
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        return;
    }
    // Older bytes must reach the sink before this block, or the order of the stream would break.
    flush();
    if (failed()) return;
    if (n >= BUFFER) {
        // Large blocks go straight to the sink.
        status_ = sink_.write({p, n});
        return;
    }
    std::memcpy(buf_.data(), p, n);
    used_ = n;
}

void SinkWriter::flush() {
    if (used_ == 0 || failed()) return;
    status_ = sink_.write({buf_.data(), used_});
    // Emptied even when the write failed; the sticky status_ keeps those bytes from being sent
    // again.
    used_ = 0;
}

kwo::Status SinkWriter::finish() {
    flush();
    return status_;
}

// ---------------------------------------------------------------------------------

bool SliceReader::take_bytes(uint8_t* p, size_t n) {
    if (n > remaining()) {
        // Reports only the shortfall: 4 bytes wanted with 1 left gives 1 - 4 turned round, 3 more
        // needed. Nothing is consumed.
        fail(DecodeError::end_of_data(n - remaining()));
        return false;
    }
    if (n) std::memcpy(p, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
}

bool SliceReader::take_vector(std::vector<uint8_t>& out, uint64_t n) {
    // The base class calls this directly, not through take(), so the sticky failure is tested
    // here.
    if (!ok()) return false;
    if (n > remaining()) {
        fail(DecodeError::end_of_data(n - remaining()));
        return false;
    }
    out.assign(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    return true;
}

bool SliceReader::skip(uint64_t n) {
    if (!ok()) return false;
    if (n > remaining()) {
        fail(DecodeError::end_of_data(n - remaining()));
        return false;
    }
    pos_ += n;
    return true;
}

// ---------------------------------------------------------------------------------

bool SourceReader::refill() {
    if (source_error_) return false;
    auto got = source_.read(buf_);
    if (!got) {
        source_error_ = DecodeError::source(got.error());
        return false;
    }
    head_ = 0;
    tail_ = std::min(*got, buf_.size());
    return tail_ > 0;
}

// Loops because a source may return fewer bytes than asked; only 0 or an error ends it early. It
// records no reader failure itself, leaving that to the caller.
size_t SourceReader::pull(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (head_ == tail_) {
            if (n - done >= BUFFER) {
                // Large blocks are read straight into the destination.
                if (source_error_) break;
                auto got = source_.read({p + done, n - done});
                if (!got) {
                    source_error_ = DecodeError::source(got.error());
                    break;
                }
                if (*got == 0) break;
                done += std::min(*got, n - done);
                continue;
            }
            if (!refill()) break;
        }
        size_t k = std::min(n - done, tail_ - head_);
        std::memcpy(p + done, buf_.data() + head_, k);
        head_ += k;
        done += k;
    }
    // Counts a partial read too, but not bytes still waiting in the buffer.
    consumed_ += done;
    return done;
}

bool SourceReader::short_read(uint64_t missing) {
    // A remembered source error explains the shortfall better than the end of data, so it wins.
    fail(source_error_ ? *source_error_ : DecodeError::end_of_data(missing));
    return false;
}

bool SourceReader::take_bytes(uint8_t* p, size_t n) {
    size_t got = pull(p, n);
    return got == n || short_read(n - got);
}

bool SourceReader::take_vector(std::vector<uint8_t>& out, uint64_t n) {
    if (!ok()) return false;
    out.clear();
    // A source that knows its length holds the whole vector: one allocation.
    if (const std::optional<uint64_t> left = source_.left(); left && n <= *left + (tail_ - head_)) {
        out.reserve(static_cast<size_t>(n));
        // The advice must come before resize(), whose zero fill is the first touch of the pages;
        // the reserved capacity keeps resize() from moving the block.
        if (n >= HUGE_VECTOR) advise_huge_pages(out.data(), out.capacity());
        out.resize(static_cast<size_t>(n));
        const size_t got = pull(out.data(), out.size());
        if (got == out.size()) return true;
        out.clear();
        return short_read(n - got);
    }
    // Otherwise it grows with the data actually read, never by the claimed count alone.
    while (out.size() < n) {
        size_t have = out.size();
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - have, RESERVE_LIMIT));
        out.resize(have + chunk);
        size_t got = pull(out.data() + have, chunk);
        if (got < chunk) {
            out.clear();
            // have counts the full chunks before this one, and got the part of this chunk that
            // arrived.
            return short_read(n - have - got);
        }
    }
    return true;
}

bool SourceReader::skip(uint64_t n) {
    if (!ok()) return false;
    uint8_t scratch[1024];
    for (uint64_t left = n; left > 0;) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch));
        size_t got = pull(scratch, k);
        // Skipping 3000 bytes of 2500 takes two chunks of 1024, then gets 452 of 952, so 500 are
        // reported missing.
        if (got < k) return short_read(left - got);
        left -= k;
    }
    return true;
}

std::expected<bool, DecodeError> SourceReader::at_end() {
    if (head_ < tail_) return false;
    // Looking ahead loses nothing: a byte found stays buffered for the next read, and position()
    // does not move.
    if (refill()) return false;
    // Returned to the caller without going through fail(), so finish() does not report it until a
    // later read fails.
    if (source_error_) return std::unexpected(*source_error_);
    return true;
}

}  // namespace kwo::record
