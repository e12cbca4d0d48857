// The disk image file: the logical image inflated from it, written back
// (compressed again under the same header) and read again, and the package
// made with a small ROM. Input: the disk image file.
#include <zlib.h>

#include "qforma-pkg/fuzz/fuzz_check.h"

namespace {

using namespace fuzz;
using qforma_pkg::Model;

constexpr std::size_t HEADER = 28;
// Images up to this size are compressed again and read back.
constexpr std::size_t ROUND_TRIP_LIMIT = 4u << 20;

// A ROM tagged `tag` with one data record of 16 bytes at the flash base.
Bytes small_rom(const char* tag) {
    Bytes rom(tag, tag + 8);
    rom.resize(16, 0);
    const uint8_t slot[16] = {0xA0, 0, 0, 0, 0, 0, 0, 16, 0, 120, 0, 0, 0, 0, 0, 48};
    rom.insert(rom.end(), slot, slot + 16);
    rom.resize(48, 0);
    for (uint8_t i = 0; i < 16; ++i) rom.push_back(i);  // sums to 120
    return rom;
}

// The refusal of a header, or nothing when the header passes and only the
// stream can be at fault.
std::optional<PkgError> header_refusal(ByteView disk) {
    if (disk.size() < HEADER) return PkgError::truncated(Member::Disk);
    const uint8_t lead[4] = {0, 0, 0, 0x10};
    if (std::memcmp(disk.data(), lead, 4) != 0 || !qforma_pkg::tag_model(disk.data() + 4, false))
        return PkgError::bad_magic(Member::Disk);
    const uint64_t declared = be32(disk.data() + 20), compressed = be32(disk.data() + 24);
    if (compressed > disk.size() - HEADER) return PkgError::truncated(Member::Disk);
    if (compressed > declared)
        return PkgError::corrupt(Member::Disk, "compressed length exceeds uncompressed length");
    if (declared > qforma_pkg::MAX_DISK_SIZE)
        return PkgError::corrupt(Member::Disk,
                                 "uncompressed length exceeds the largest disk (65536000 bytes)");
    return std::nullopt;
}

// The same header around a new zlib stream of `logical`.
Bytes rewritten(ByteView disk, const Bytes& logical) {
    uLongf len = compressBound(logical.size());
    Bytes out(disk.begin(), disk.begin() + HEADER);
    out.resize(HEADER + len);
    if (compress2(out.data() + HEADER, &len, logical.data(), logical.size(), 1) != Z_OK) std::abort();
    out.resize(HEADER + len);
    for (int k = 0; k < 4; ++k) out[24 + k] = uint8_t(uint32_t(len) >> (24 - 8 * k));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const ByteView disk(data, size);
    const auto header = header_refusal(disk);
    {
        const auto logical = qforma_pkg::inflate_sysa(disk);
        if (header) {
            FUZZ_CHECK(!logical && logical.error() == *header);
        } else if (!logical) {
            const PkgError& e = logical.error();
            if (e.kind == PkgError::Kind::SizeMismatch) {
                FUZZ_CHECK(e.expected == be32(data + 20) && e.actual != e.expected &&
                           e.actual <= e.expected + 1);
            } else {
                FUZZ_CHECK(e.kind == PkgError::Kind::Inflate);
            }
        } else {
            FUZZ_CHECK(logical->size() == be32(data + 20));
            // A stream longer than the image it holds cannot be written back.
            const Bytes back = logical->size() <= ROUND_TRIP_LIMIT ? rewritten(disk, *logical) : Bytes{};
            if (!back.empty() && back.size() - HEADER <= logical->size()) {
                const auto again = qforma_pkg::inflate_sysa(back);
                FUZZ_CHECK(again && *again == *logical);
            }
        }
    }
    static const Bytes base = small_rom("SYRB1   ");
    static const Bytes nq = small_rom("KQ207   ");
    const bool is_nq = size >= 12 && qforma_pkg::tag_model(data + 4, false) == Model::QFormaNq;
    check_package(is_nq ? nq : base, disk);
    return 0;
}
