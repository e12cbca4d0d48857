// The readers of the files a user loads. The first byte of an input picks
// what the rest is:
//   0  a .syx file;
//   1  a .p00 file name (length byte, then the name) and the file's bytes;
//   2  a .p00 file name, then changes (offset, count, bytes) to a well-formed
//      5,402-byte patch file;
//   3  a patch file name alone.
// The size limit of a .syx file (4 MB) is far past what an input here holds;
// the unit tests check it.
#include <cctype>
#include <string_view>

#include "engine/catalog.h"
#include "engine/fuzz/fuzz_common.h"
#include "engine/p00.h"
#include "engine/syx.h"
#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"

namespace {

using engine_fuzz::check;
using engine_fuzz::Input;
using namespace kwo_engine;

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

void check_name(std::string_view name) {
    const auto parsed = parse_patch_filename(name);
    if (!parsed) return;
    const auto& [slot, title] = *parsed;
    check(slot < USER_SLOTS, "a slot 0 to 511");
    check(name.find(title) != std::string_view::npos, "the patch name is taken from the file name");
    check(title.empty() || (title.front() != ' ' && title.front() != ':' && title.front() != '_'),
          "separators after the number are skipped");
    check(title.empty() || !std::isspace(static_cast<unsigned char>(title.back())),
          "trailing whitespace goes");
    // A file named from the slot and the name reads back as them.
    const std::string written = kwo::strfmt("%03u ", unsigned(slot) + 1) + title + ".p00";
    check(parse_patch_filename(written) == parsed, "a written file name reads back");
}

void check_p00(std::string_view name, std::span<const uint8_t> bytes) {
    check_name(name);
    const auto r = p00::parse(name, bytes);
    if (!r) {
        const char* m = p00::message(r.error());
        check(*m != 0 && p00::to_error(r.error()).display() == m, "every error has its text");
    }
    if (bytes.size() != p00::FILE_SIZE) {
        check(!r && r.error() == p00::P00Error::WrongSize, "the size is checked first");
        return;
    }
    // The same bytes with their magics mended: only the name can be wrong.
    Bytes mended(bytes.begin(), bytes.end());
    const Bytes good = testing::patch_file();
    for (auto [at, n] : {std::pair<size_t, size_t>{2, 4}, {16, 8}, {28, 4}})
        std::copy(good.begin() + at, good.begin() + at + n, mended.begin() + at);
    const auto named = parse_patch_filename(name);
    const auto m = p00::parse(name, mended);
    if (named) {
        check(m && m->slot == named->first && m->data.size() == 5370 &&
                  std::equal(m->data.begin(), m->data.end(), mended.begin() + p00::BODY_OFFSET),
              "a file with its magics and a number in its name gives its slot and body");
    } else {
        check(!m && m.error() == p00::P00Error::BadName, "a name without a number is refused");
    }
    if (std::equal(bytes.begin(), bytes.end(), mended.begin())) {
        check(r == m, "a file with its magics reads as the mended one");
    } else {
        check(!r && r.error() == p00::P00Error::BadMagic, "the magics are checked before the name");
    }
}

void check_syx(std::span<const uint8_t> bytes) {
    const auto r = syx::split(bytes);
    auto real_time = [](uint8_t b) { return b >= 0xF8; };
    if (!r) {
        const char* m = syx::message(r.error());
        check(*m != 0 && syx::to_error(r.error()).display() == m, "every error has its text");
        check(r.error() != syx::SyxError::TooLarge, "inputs here are within the size limit");
        const bool only_real_time = std::all_of(bytes.begin(), bytes.end(), real_time);
        check((r.error() == syx::SyxError::Empty) == only_real_time,
              "empty exactly when no byte but real-time ones");
        check(r.error() != syx::SyxError::Unterminated ||
                  std::find(bytes.begin(), bytes.end(), 0xF0) != bytes.end(),
              "a message that does not end has begun");
        return;
    }
    // Every message is a run of the input, F0 to F7 with data and real-time
    // bytes between; only real-time bytes stand between the messages.
    size_t at = 0;
    Bytes joined;
    for (const Bytes& m : *r) {
        check(m.size() >= 2 && m.front() == 0xF0 && m.back() == 0xF7, "each message from F0 to F7");
        check(std::all_of(m.begin() + 1, m.end() - 1, [&](uint8_t b) { return b < 0x80 || real_time(b); }),
              "inside, data and real-time bytes only");
        while (at < bytes.size() && bytes[at] != 0xF0) {
            check(real_time(bytes[at]), "only real-time bytes are skipped");
            ++at;
        }
        check(bytes.size() - at >= m.size() && std::equal(m.begin(), m.end(), bytes.begin() + at),
              "a message is the input's bytes as they are");
        at += m.size();
        joined.insert(joined.end(), m.begin(), m.end());
    }
    check(std::all_of(bytes.begin() + at, bytes.end(), real_time),
          "only real-time bytes follow the last message");
    check(syx::split(joined) == r, "the messages joined split into themselves");

    const auto first = std::find_if(r->begin(), r->end(), [](const Bytes& m) { return m[1] == 0x41; });
    const uint8_t target = syx::target(*r);
    check(target <= syx::TARGET_UNKNOWN, "a target");
    check(first == r->end() ? target == syx::TARGET_UNKNOWN : target == syx::target(std::span(&*first, 1)),
          "the first message of the maker decides");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t form = in.u8() % 4;
    if (form == 0) {
        check_syx(in.rest());
    } else if (form == 3) {
        check_name(text(in.rest()));
    } else {
        const std::string name = text(in.take(in.u8()));
        if (form == 1) {
            check_p00(name, in.rest());
        } else {
            Bytes file = testing::patch_file();
            while (!in.empty()) {
                const size_t at = in.u16() % file.size();
                const auto bytes = in.take(in.u8());
                std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), file.size() - at),
                          file.begin() + at);
            }
            check_p00(name, file);
        }
    }
    return 0;
}
