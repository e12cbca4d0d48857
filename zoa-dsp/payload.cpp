/*
 * Carries a failure of the shared record reader into the engine's own terms and words it for
 * display. Reader::status in payload.h calls from once the shared reader has failed, and display
 * picks the message by kind, so the two must agree on what a and b hold for each kind.
 */
#include "zoa-dsp/payload.h"

#include "kwo/strfmt.h"

namespace zoa_dsp::payload {

DecodeError DecodeError::from(const kwo::record::DecodeError& e) {
    using K = kwo::record::DecodeError::Kind;
    switch (e.kind) {
        case K::EndOfData:
            return {Kind::EndOfData, e.value};
        case K::IntegerWidth:
            // An announced width of 0 becomes 255, the marker display tests for, so a 16-bit field
            // is then reported as holding a reserved integer marker and not a 0-bit integer.
            return {Kind::IntegerWidth, e.field_bits, e.announced_bits == 0 ? 255u : e.announced_bits,
                    e.is_signed};
        case K::InvalidBool:
            return {Kind::InvalidBool, e.value};
        case K::InvalidLength:
            return {Kind::InvalidLength, e.value, 0, false, e.expected};
        case K::InvalidValue:
            return {Kind::InvalidValue, e.value, 0, e.is_signed, e.expected};
        case K::InvalidTag:
        case K::Source:
            break;
    }
    // The engine's records hold no options and read no streams.
    return {Kind::InvalidValue, e.value, 0, e.is_signed, e.display()};
}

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
            // a carries a signed value as its 64-bit pattern, so all ones is cast back and printed
            // as -1.
            if (is_signed)
                return kwo::strfmt("invalid value %lld, expected %s", static_cast<long long>(a),
                                   expectation.c_str());
            return kwo::strfmt("invalid value %llu, expected %s", x, expectation.c_str());
    }
    return "payload decoding failed";
}

}  // namespace zoa_dsp::payload
