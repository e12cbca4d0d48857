// The owning chip handle: calls the flat functions, grows buffers for
// variable-size results.
#include "zoa-native/lib.h"

#include <cstdlib>
#include <utility>

#include "kwo/fatal.h"
#include "kwo/strfmt.h"

namespace zoa_native {

namespace {

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string decodeUtf8(const char* p, size_t n) {
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const u8 b = static_cast<u8>(p[i]);
        // The lead byte fixes the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4
        // can't start a sequence and get length 0, which fails the check below.
        size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<u8>(p[i + k]) & 0xC0) == 0x80;
        if (ok && len >= 3) {
            const u8 b1 = static_cast<u8>(p[i + 1]);
            // The lead byte narrows the range of the second byte: this refuses overlong forms (E0
            // 80 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
            if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
                ok = false;
        }
        if (ok) {
            out.append(p + i, len);
            i += len;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // Skip the longest valid prefix of the broken sequence as one error.
        size_t skip = 1;
        // For E2 82 41 the skip is 2, so one U+FFFD comes out and the 41 is decoded again as "A".
        // A byte of length 0 skips only itself.
        if (len > 1)
            while (skip < len && i + skip < n && (static_cast<u8>(p[i + skip]) & 0xC0) == 0x80) ++skip;
        i += skip;
    }
    return out;
}

}  // namespace

std::string Error::debug() const {
    return kwo::strfmt("%s(%d)", kind_ == Kind::UnsupportedEram ? "UnsupportedEram" : "BadImage", value_);
}

std::expected<NativeZoa, Error> NativeZoa::create(int bits, int enable, int async) {
    // Negative widths are refused like any other unsupported one.
    ChipBase* chip = bits < 0 ? nullptr : zoa_native_create(static_cast<u32>(bits), enable, async);
    if (!chip) return std::unexpected(Error::unsupportedEram(bits));
    return NativeZoa(chip, bits);
}

// The source is left with a null chip, so only one handle ever destroys the chip; its eramBits
// stays readable.
NativeZoa::NativeZoa(NativeZoa&& other) noexcept
    : chip(std::exchange(other.chip, nullptr)), eramBits(other.eramBits) {}

NativeZoa& NativeZoa::operator=(NativeZoa&& other) noexcept {
    // Without this test a self-move would destroy the chip and then keep the dangling pointer.
    if (this != &other) {
        zoa_native_destroy(chip);
        chip = std::exchange(other.chip, nullptr);
        eramBits = other.eramBits;
    }
    return *this;
}

NativeZoa::~NativeZoa() { zoa_native_destroy(chip); }

std::array<u64, 5> NativeZoa::statistics() const {
    std::array<u64, 5> out{};
    zoa_native_stats(chip, out.data());
    return out;
}

std::vector<DintEdge> NativeZoa::dint_edges() const {
    const u32 count = zoa_native_dint_edge_count(chip);
    std::vector<DintEdge> edges;
    if (count == 0) return edges;
    edges.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        u32 out[3] = {0, 0, 0};
        zoa_native_dint_edge(chip, i, out);
        edges.emplace_back(out[0], static_cast<u8>(out[1]), static_cast<u8>(out[2]));
    }
    return edges;
}

std::vector<DintEdge> NativeZoa::drain_dint_edges() {
    // The copy must come first, since the drain empties the log it reads.
    std::vector<DintEdge> edges = dint_edges();
    zoa_native_drain_dint_edges(chip);
    return edges;
}

// The call returns the image's length even when it exceeds the buffer, so a short buffer is grown
// to that length and the export repeated. The largest StateImage, N = 19, has 14679 + 6 * 524288 =
// 3160407 bytes, below the initial 4194304.
std::vector<u8> NativeZoa::export_image() const {
    std::vector<u8> buffer(size_t{4} << 20);
    for (;;) {
        const i64 n = zoa_native_export_image(chip, buffer.data(), buffer.size());
        if (n < 0) kwo::fatal("upstream keeps at most eight DINT edges");
        if (static_cast<u64>(n) <= buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(static_cast<size_t>(n));
    }
}

std::expected<void, Error> NativeZoa::import_image(std::span<const u8> bytes) {
    const int code = zoa_native_import_image(chip, bytes.data(), bytes.size());
    // Any nonzero code is a failure; the error carries its magnitude, without the sign.
    if (code != 0) return std::unexpected(Error::badImage(std::abs(code)));
    return {};
}

std::string NativeZoa::gate_report() const {
    std::vector<char> buffer(4096);
    size_t n = zoa_native_gate_report(chip, buffer.data(), buffer.size());
    // Unlike in export_image, a length equal to the buffer size also retries: 4096 grows the
    // buffer to 4097.
    while (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = zoa_native_gate_report(chip, buffer.data(), buffer.size());
    }
    return decodeUtf8(buffer.data(), n);
}

}  // namespace zoa_native
