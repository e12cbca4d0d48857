// kwo-testos: writes the test OS's packages.
//
//   kwo-testos [--base] [--no-card-switch] [--bad-slot-name SLOT]
//              [--signature-delay CYCLES] PREFIX
//
// PREFIX.zip and PREFIX/ hold the two members; PREFIX.flash is the flash
// image the package reader builds, PREFIX.nand (NQ only) the raw SmartMedia
// image of the disk, PREFIX-p00/ the .p00 files on the disk.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "generator.h"
#include "testos_guest_image.h"

namespace {

const char* const USAGE =
    "usage: kwo-testos [--base] [--no-card-switch] [--bad-slot-name SLOT] [--signature-delay CYCLES] PREFIX";

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010"
// gives 8. A leading sign is refused first because strtoull would accept one and negate the value.
// out changes only on success.
bool parse_u32(const std::string& text, uint32_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text that stops the parse early leaves end short of the terminator, as in "12x". The 32-bit
    // limit is checked on the wide value, before the cast could cut it.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testos_gen::Options o;
    std::string prefix;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takes_value = a == "--bad-slot-name" || a == "--signature-delay";
        // Tested before the branches below, so their ++i cannot step past the last argument.
        if (takes_value && i + 1 >= argc) {
            std::fprintf(stderr, "kwo-testos: %s needs a value\n%s\n", a.c_str(), USAGE);
            return 2;
        }
        if (a == "--base") {
            o.base = true;
        } else if (a == "--no-card-switch") {
            o.card_switch = false;
        } else if (a == "--bad-slot-name") {
            uint32_t slot;
            // The ++i consumes the value, so the loop does not take it for PREFIX; 511 passes and
            // 512 fails.
            if (!parse_u32(argv[++i], slot) || slot >= 512) {
                std::fprintf(stderr, "kwo-testos: slot '%s' is not 0-511\n%s\n", argv[i], USAGE);
                return 2;
            }
            o.bad_slot = slot;
        } else if (a == "--signature-delay") {
            if (!parse_u32(argv[++i], o.signature_delay)) {
                std::fprintf(stderr, "kwo-testos: delay '%s' is not a 32-bit cycle count\n%s\n", argv[i],
                             USAGE);
                return 2;
            }
        } else if (a.starts_with("--") || !prefix.empty()) {
            // Both an unknown option and a second PREFIX end here.
            std::fprintf(stderr, "kwo-testos: unexpected argument %s\n%s\n", a.c_str(), USAGE);
            return 2;
        } else {
            prefix = a;
        }
    }
    if (prefix.empty()) {
        std::fprintf(stderr, "kwo-testos: no PREFIX given\n%s\n", USAGE);
        return 2;
    }
    // Checked after the loop so that the two options conflict in either order.
    if (o.base && o.bad_slot) {
        std::fprintf(stderr, "kwo-testos: the base model keeps no user patches for --bad-slot-name\n");
        return 2;
    }
    // Exit code 2 marks a command line error; 1 marks a missing guest image or a failed write.
    if (TESTOS_GUEST_IMAGE_SIZE == 0) {
        std::fprintf(stderr, "kwo-testos: built without the guest image (no SH-4 cross toolchain)\n");
        return 1;
    }
    auto ok = testos_gen::write_package(prefix, {TESTOS_GUEST_IMAGE, TESTOS_GUEST_IMAGE_SIZE}, o);
    if (!ok) {
        std::fprintf(stderr, "kwo-testos: %s\n", ok.error().display().c_str());
        return 1;
    }
    return 0;
}
