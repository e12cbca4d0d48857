#include "zoa-dsp/payload.h"

#include "kwo/strfmt.h"

namespace zoa_dsp::payload {

std::string DecodeError::display() const {
    const auto x = static_cast<unsigned long long>(a);
    switch (kind) {
        case Kind::EndOfData:
            return kwo::strfmt("unexpected end of data: %llu more bytes needed", x);
        case Kind::IntegerWidth:
            if (b == 255)
                return kwo::strfmt("reserved integer marker in a %s%llu-bit field",
                                   is_signed ? "signed " : "", x);
            return kwo::strfmt("%llu-bit integer in a %s%llu-bit field", static_cast<unsigned long long>(b),
                               is_signed ? "signed " : "", x);
        case Kind::InvalidBool:
            return kwo::strfmt("invalid boolean byte %llu", x);
        case Kind::InvalidLength:
            return kwo::strfmt("invalid length %llu, expected %s", x, expectation.c_str());
        case Kind::InvalidValue:
            if (is_signed)
                return kwo::strfmt("invalid value %lld, expected %s", static_cast<long long>(a),
                                   expectation.c_str());
            return kwo::strfmt("invalid value %llu, expected %s", x, expectation.c_str());
    }
    return "payload decoding failed";
}

void Writer::varint(uint64_t v) {
    auto put = [&](uint8_t marker, int width) {
        byte(marker);
        for (int i = 0; i < width; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    };
    if (v < 251)
        byte(static_cast<uint8_t>(v));
    else if (v < 0x10000)
        put(251, 2);
    else if (v <= 0xFFFFFFFFu)
        put(252, 4);
    else
        put(253, 8);
}

Decoded<uint8_t> Reader::u8() {
    if (remaining() < 1) return std::unexpected(DecodeError{DecodeError::Kind::EndOfData, 1});
    return bytes_[pos_++];
}

Decoded<bool> Reader::boolean() {
    if (remaining() < 1) return std::unexpected(DecodeError{DecodeError::Kind::EndOfData, 1});
    const uint8_t b = bytes_[pos_];
    if (b > 1) return std::unexpected(DecodeError{DecodeError::Kind::InvalidBool, b});
    ++pos_;
    return b == 1;
}

Decoded<int32_t> Reader::i32() {
    auto u = varint(32, true);
    if (!u) return std::unexpected(u.error());
    return unzigzag(static_cast<uint32_t>(*u));
}

Decoded<uint64_t> Reader::varint(uint32_t width, bool is_signed) {
    if (remaining() < 1) return std::unexpected(DecodeError{DecodeError::Kind::EndOfData, 1});
    const uint8_t b = bytes_[pos_];
    if (b < 251) {
        ++pos_;
        return b;
    }
    uint32_t bytes = 0;
    uint32_t announced = 0;
    switch (b) {
        case 251:
            bytes = 2, announced = 16;
            break;
        case 252:
            bytes = 4, announced = 32;
            break;
        case 253:
            bytes = 8, announced = 64;
            break;
        case 254:
            announced = 128;
            break;
        default:
            announced = 255;
            break;
    }
    if (bytes == 0 || announced > width)
        return std::unexpected(DecodeError{DecodeError::Kind::IntegerWidth, width, announced, is_signed});
    if (remaining() < 1 + bytes)
        return std::unexpected(DecodeError{DecodeError::Kind::EndOfData, 1 + bytes - remaining()});
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{bytes_[pos_ + 1 + i]} << (8 * i);
    pos_ += 1 + bytes;
    return v;
}

}  // namespace zoa_dsp::payload
