// The compiler's keys files: the input is the file. It is taken exactly when
// it has the magic and a length that matches its count, and a refused file is
// left as it was. An accepted one is written back to the same bytes, reads
// again to the same entries, and merged into a learned file with itself
// keeps each entry once, first occurrences first.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "engine/fuzz/fuzz_common.h"
#include "engine/warm.h"
#include "kwo/bytes.h"

namespace {

namespace fs = std::filesystem;
namespace warm = kwo_engine::warm;
using engine_fuzz::check;
using kwo_engine::compiler::Entry;

fs::path* base = nullptr;

void remove_base() {
    std::error_code ignored;
    fs::remove_all(*base, ignored);
}

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    check(bool(out), "the input file is written");
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t files_in_base() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(*base)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "kwo-keys-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    base = new fs::path(tmpl);
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const fs::path in = *base / "in.keys", out = *base / "out.keys";
    write_file(in, input);
    std::error_code ignored;
    fs::remove(out, ignored);

    const bool well_formed =
        size >= warm::KEYS_HEADER && std::memcmp(data, warm::KEYS_MAGIC, 8) == 0 &&
        size == warm::KEYS_HEADER + warm::KEYS_RECORD * uint64_t{kwo::get_le32(data + 8)};
    const auto entries = warm::read_keys(in);
    check(bool(entries) == well_formed, "a file is taken exactly when its length matches its count");
    if (!entries) {
        check(entries.error().display() == warm::BAD_KEYS, "a refused file is a bad cache");
        check(read_file(in) == std::vector<uint8_t>(input.begin(), input.end()),
              "a refused file is left as it was");
        return 0;
    }
    check(entries->size() == (size - warm::KEYS_HEADER) / warm::KEYS_RECORD, "one entry per record");

    check(bool(warm::write_keys(out, *entries)), "the entries are written back");
    check(read_file(out) == std::vector<uint8_t>(input.begin(), input.end()),
          "written back to the same bytes");
    const auto again = warm::read_keys(out);
    check(again && *again == *entries, "read again to the same entries");

    check(bool(warm::save_learned(out, *entries)), "merged into a learned file");
    std::unordered_set<Entry, warm::EntryHash> seen;
    std::vector<Entry> once;
    for (const Entry& e : *entries)
        if (seen.insert(e).second && once.size() < warm::LEARNED_MAX) once.push_back(e);
    const auto merged = warm::read_keys(out);
    check(merged && *merged == once, "merged with itself, each entry once in first-seen order");
    check(files_in_base() == 2, "no temporary file is left");
    return 0;
}
