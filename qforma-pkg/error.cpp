/*
 * Builds the package reader's errors and turns them into text. Each factory starts from with_kind
 * and fills only the fields its kind needs, and display() switches on that kind to read the same
 * fields back. A new kind therefore needs its factory and its display() case to agree on which
 * fields carry the data.
 */
#include "kwo/strfmt.h"
#include "qforma-pkg/package.h"

namespace qforma_pkg {

const char* debug_text(Model m) { return m == Model::QFormaNq ? "QFormaNq" : "QForma"; }

const char* member_text(Member m) {
    return m == Member::Disk ? "Q-FormaDiskImage.bin or Q-FormaNQDiskImage.bin"
                             : "Q-Forma.rom or Q-FormaNQ.rom";
}

namespace {
// Fields the calling factory does not set afterwards carry no meaning for that kind.
PkgError with_kind(PkgError::Kind k) {
    PkgError e;
    e.kind = k;
    return e;
}
}  // namespace

PkgError PkgError::io(std::string description) {
    PkgError e = with_kind(Kind::Io);
    e.detail = std::move(description);
    return e;
}

PkgError PkgError::zip(std::string description) {
    PkgError e = with_kind(Kind::Zip);
    e.detail = std::move(description);
    return e;
}

PkgError PkgError::bad_magic(Member file) {
    PkgError e = with_kind(Kind::BadMagic);
    e.file = file;
    return e;
}

PkgError PkgError::truncated(Member file) {
    PkgError e = with_kind(Kind::Truncated);
    e.file = file;
    return e;
}

// `index` is the record number shown in the message; `expected` and `actual` are the same fields
// that size_mismatch fills with byte counts, so they must be read according to `kind`.
PkgError PkgError::checksum(std::size_t index, uint16_t expected, uint16_t actual) {
    PkgError e = with_kind(Kind::Checksum);
    e.index = index;
    e.expected = expected;
    e.actual = actual;
    return e;
}

PkgError PkgError::missing_member(Member file) {
    PkgError e = with_kind(Kind::MissingMember);
    e.file = file;
    return e;
}

PkgError PkgError::ambiguous_package() { return with_kind(Kind::AmbiguousPackage); }

PkgError PkgError::model_mismatch(Model rom, Model disk) {
    PkgError e = with_kind(Kind::ModelMismatch);
    e.rom = rom;
    e.disk = disk;
    return e;
}

// For a stream that runs past its declared length, inflate_sysa passes declared + 1 as `actual`,
// so 1000 declared bytes read as "expected 1000 bytes, got 1001".
PkgError PkgError::size_mismatch(uint64_t expected, uint64_t actual) {
    PkgError e = with_kind(Kind::SizeMismatch);
    e.expected = expected;
    e.actual = actual;
    return e;
}

PkgError PkgError::corrupt(Member file, const char* reason) {
    PkgError e = with_kind(Kind::Corrupt);
    e.file = file;
    e.reason = reason;
    return e;
}

PkgError PkgError::inflate(std::string description) {
    PkgError e = with_kind(Kind::Inflate);
    e.detail = std::move(description);
    return e;
}

std::string PkgError::display() const {
    switch (kind) {
        case Kind::Io:
            return "I/O error: " + detail;
        case Kind::Zip:
            return "zip error: " + detail;
        case Kind::BadMagic:
            return std::string(member_text(file)) + ": bad magic";
        case Kind::Truncated:
            return std::string(member_text(file)) + ": truncated";
        case Kind::Checksum:
            // The values came in as uint16_t, so the casts lose nothing and four hex digits always
            // suffice: a sum of 120 prints as 0x0078.
            return kwo::strfmt("record %zu: checksum mismatch (expected 0x%04x, got 0x%04x)", index,
                               static_cast<unsigned>(expected), static_cast<unsigned>(actual));
        case Kind::MissingMember:
            return std::string("missing member ") + member_text(file);
        case Kind::AmbiguousPackage:
            return "package contains files for both Q-Forma and Q-Forma NQ";
        case Kind::ModelMismatch:
            return kwo::strfmt("ROM is %s but disk image is %s", debug_text(rom), debug_text(disk));
        case Kind::SizeMismatch:
            // The casts make the arguments match %llu whichever type uint64_t is on the platform.
            return kwo::strfmt("size mismatch: expected %llu bytes, got %llu",
                               static_cast<unsigned long long>(expected),
                               static_cast<unsigned long long>(actual));
        case Kind::Corrupt:
            return std::string(member_text(file)) + ": corrupt structure: " + reason;
        case Kind::Inflate:
            return "zlib decompression failed: " + detail;
    }
    // Reached only when `kind` holds a value that no case above handles.
    return "unknown package error";
}

// Gives the underlying description for Io and Zip alone. Inflate fills `detail` too, but its text
// comes out only through display(), so a caller that prints just the source sees nothing for it.
std::optional<std::string> PkgError::source() const {
    if (kind == Kind::Io || kind == Kind::Zip) return detail;
    return std::nullopt;
}

}  // namespace qforma_pkg
