/*
 * Turns an ELF image held in a byte span into segments placed in guest memory, and reads such an
 * image from disk. Loading runs in two passes: the first checks the header and each program header
 * and collects the accepted segments, the second copies them. Failures are returned only from the
 * first pass, so a rejected file leaves guest memory as it was. Callers get back the entry point
 * and the physical range the segments occupy.
 */
#include "sh4/tools/elf_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sh4::tools {
namespace {

constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_SH = 42;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;
constexpr size_t EHDR_SIZE = 52;
constexpr size_t PHDR_SIZE = 32;
constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;

// Neither reader checks bounds, so callers must first prove that the bytes lie inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    // Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24
    // would not fit a signed int.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A segment that passed the checks, kept until the copying pass. Its offset and sizes lie within
// the file and the limit, so sums of them cannot wrap.
struct Segment {
    uint32_t offset, phys, filesz, memsz;
};

}  // namespace

kwo::Result<LoadedImage> load_elf(std::span<const uint8_t> file, uint8_t* memory, uint32_t limit) {
    if (file.size() < EHDR_SIZE)
        return kwo::fail("not an ELF file: %zu bytes, shorter than an ELF header", file.size());
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    if (std::memcmp(file.data(),
                    "\x7f"
                    "ELF",
                    4) != 0)
        return kwo::fail("not an ELF file: bad magic");
    if (file[4] != ELFCLASS32) return kwo::fail("not a 32-bit ELF file (class %u)", file[4]);
    if (file[5] != ELFDATA2LSB) return kwo::fail("not a little-endian ELF file (data encoding %u)", file[5]);
    const uint16_t type = le16(file, 16), machine = le16(file, 18);
    if (machine != EM_SH) return kwo::fail("not an SH executable (machine %u)", machine);
    if (type != ET_EXEC) return kwo::fail("not a static executable (ELF type %u)", type);
    const uint32_t entry = le32(file, 24), phoff = le32(file, 28);
    const uint16_t phentsize = le16(file, 42), phnum = le16(file, 44);
    if (phnum == 0) return kwo::fail("no program headers");
    if (phentsize < PHDR_SIZE) return kwo::fail("program header size %u is too small", phentsize);
    // Comparing phoff first keeps the subtraction from wrapping, and the 64-bit product holds even
    // 65535 x 65535, which an int could not.
    if (phoff > file.size() || uint64_t(phnum) * phentsize > file.size() - phoff)
        return kwo::fail("program headers at %u (%u x %u bytes) lie outside the %zu-byte file", phoff, phnum,
                         phentsize, file.size());
    if (entry & 1) return kwo::fail("entry point 0x%08X is odd", entry);

    std::vector<Segment> segments;
    LoadedImage image{entry, UINT32_MAX, 0};
    for (uint16_t i = 0; i < phnum; ++i) {
        // Stepping by phentsize rather than PHDR_SIZE handles files whose entries are longer than
        // the 32 bytes read here.
        const size_t h = phoff + size_t(i) * phentsize;
        const uint32_t p_type = le32(file, h), offset = le32(file, h + 4), vaddr = le32(file, h + 8);
        const uint32_t filesz = le32(file, h + 16), memsz = le32(file, h + 20);
        if (p_type == PT_INTERP || p_type == PT_DYNAMIC)
            return kwo::fail("a dynamically linked executable (segment %u); only static ones run", i);
        if (p_type != PT_LOAD || memsz == 0) continue;
        if (filesz > memsz)
            return kwo::fail("segment %u: file size %u exceeds memory size %u", i, filesz, memsz);
        if (offset > file.size() || filesz > file.size() - offset)
            return kwo::fail("segment %u: bytes %u..%u lie outside the %zu-byte file", i, offset,
                             offset + filesz, file.size());
        const uint32_t phys = vaddr & PHYS_MASK;
        // Written as a subtraction so that a huge memsz cannot wrap round. With limit 0x1D000000
        // and phys 0x1CFFF000, a memsz of 0x1000 fits and 0x1001 is refused.
        if (phys >= limit || memsz > limit - phys)
            return kwo::fail("segment %u: 0x%08X..0x%08X (physical) is outside guest memory below 0x%08X", i,
                             vaddr, vaddr + memsz, limit);
        // Ranges are half-open, so a segment may start exactly where another ends. The comparison
        // is physical: 0x80001000 and 0xA0001000 both map to 0x1000 and collide.
        for (const Segment& s : segments)
            if (phys < s.phys + s.memsz && s.phys < phys + memsz)
                return kwo::fail("segment %u overlaps an earlier segment at physical 0x%08X", i, s.phys);
        segments.push_back({offset, phys, filesz, memsz});
        image.lowest = std::min(image.lowest, phys);
        image.highest = std::max(image.highest, phys + memsz);
    }
    if (segments.empty()) return kwo::fail("no loadable segment");
    // Only the comparison uses the masked address; the image keeps the entry point as the file
    // gives it.
    const uint32_t entry_phys = entry & PHYS_MASK;
    bool entry_inside = false;
    for (const Segment& s : segments) entry_inside |= entry_phys >= s.phys && entry_phys < s.phys + s.memsz;
    if (!entry_inside) return kwo::fail("entry point 0x%08X lies in no loadable segment", entry);

    for (const Segment& s : segments) {
        std::memcpy(memory + s.phys, file.data() + s.offset, s.filesz);
        // The part of a segment that the file does not supply must read as zero: filesz 0x100 with
        // memsz 0x180 clears 0x80 bytes.
        std::memset(memory + s.phys + s.filesz, 0, s.memsz - s.filesz);
    }
    return image;
}

kwo::Result<std::vector<uint8_t>> read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return kwo::fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // fread returns 0 both at end of file and on an error, so the stream's error flag decides, and
    // it must be read before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return kwo::fail("cannot read %s", path.c_str());
    return bytes;
}

}  // namespace sh4::tools
