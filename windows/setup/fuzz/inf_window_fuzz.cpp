// The window search over any file: the first byte, when odd, places the
// hardware id (its second bit picks the encoding, the next two bytes the
// offset) over the rest. The answer must be that of a plain search of the
// file's bytes followed by 42 zero bytes, UTF-16 before ANSI.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "windows/kernel/usb_ids.h"
#include "windows/setup/inf_cleaner.h"

namespace {

bool PlainFind(const std::vector<uint8_t>& file, const uint8_t* pattern, size_t length) {
    if (file.empty()) {
        return false;
    }
    std::vector<uint8_t> padded(file);
    padded.resize(file.size() + 42, 0);
    for (size_t at = 0; at < file.size(); ++at) {
        if (std::memcmp(padded.data() + at, pattern, length) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t mode = data[0];
    const size_t offset = data[1] | data[2] << 8;
    std::vector<uint8_t> file(data + 3, data + size);
    uint8_t wide[2 * setup::kHardwareIdChars];
    setup::HardwareIdUtf16(TVKD_USB_PRODUCT_ID, wide);
    char ansi[setup::kHardwareIdChars + 1];
    setup::FormatHardwareId(TVKD_USB_PRODUCT_ID, ansi);
    if (mode & 1) {
        const uint8_t* id = mode & 2 ? wide : reinterpret_cast<const uint8_t*>(ansi);
        const size_t length = mode & 2 ? sizeof wide : setup::kHardwareIdChars;
        // (cut short at the file's end when it does not fit)
        for (size_t i = 0; i < length && offset + i < file.size(); ++i) {
            file[offset + i] = id[i];
        }
    }
    int expected = 0;
    if (PlainFind(file, wide, sizeof wide)) {
        expected = 1;
    } else if (PlainFind(file, reinterpret_cast<const uint8_t*>(ansi), setup::kHardwareIdChars)) {
        expected = 2;
    }
    setup::BufferReader reader(file.data(), static_cast<int64_t>(file.size()));
    const int found = setup::FindHardwareId(reader, TVKD_USB_PRODUCT_ID);
    if (found != expected) {
        std::fprintf(stderr, "window search answered %d, the plain search %d\n", found, expected);
        std::abort();
    }
    return 0;
}
