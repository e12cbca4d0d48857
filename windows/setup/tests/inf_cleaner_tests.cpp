/*
 * Tests the search for a USB hardware id in a file's bytes and the building of the system paths.
 * Ansi and Wide produce the id in its two encodings, FileWith places it in filler text, and Find
 * runs the search over the result, giving 0 for no id, 1 for UTF-16 and 2 for ANSI. File sizes and
 * offsets are chosen around the edges of the reading window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/usb_ids.h"
#include "windows/setup/inf_cleaner.h"

namespace setup {
namespace {

// A file's bytes as the window reads them.

std::vector<uint8_t> Ansi(uint16_t product) {
    char text[kHardwareIdChars + 1];
    FormatHardwareId(product, text);
    // Leaves out the terminating NUL, which the id in a file does not have.
    return {text, text + kHardwareIdChars};
}

std::vector<uint8_t> Wide(uint16_t product) {
    std::vector<uint8_t> bytes(2 * kHardwareIdChars);
    HardwareIdUtf16(product, bytes.data());
    return bytes;
}

// `size` bytes of text that name no id, with `id` at `offset`.
std::vector<uint8_t> FileWith(size_t size, const std::vector<uint8_t>& id, size_t offset) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The filler is 14 characters long, so the index never reaches the literal's NUL.
        bytes[i] = static_cast<uint8_t>("; [Models] x\r\n"[i % 14]);
    }
    // Nothing checks the fit: offset plus the id's length must not exceed size, or the copy writes
    // past the vector.
    std::copy(id.begin(), id.end(), bytes.begin() + offset);
    return bytes;
}

int Find(std::vector<uint8_t> bytes) {
    BufferReader reader(bytes.data(), static_cast<int64_t>(bytes.size()));
    return FindHardwareId(reader, TVKD_USB_PRODUCT_ID);
}

TEST(InfCleaner, HardwareIdText) {
    char text[kHardwareIdChars + 1];
    FormatHardwareId(0x0084, text);
    char expected[32];
    std::snprintf(expected, sizeof expected, "USB\\VID_%04X&PID_0084", TVKD_USB_VENDOR_ID);
    EXPECT_STREQ(text, expected);
    FormatHardwareId(0xBEEF, text);
    // The product digits start at 17: 8 characters of USB\VID_, 4 vendor digits and 5 of &PID_.
    EXPECT_EQ(std::string(text).substr(17), "BEEF");
}

TEST(InfCleaner, IdFoundAtEveryOffsetOfEveryFileSize) {
    for (size_t size : {0, 1, 511, 512, 513, 767, 768, 769, 5000}) {
        // Each pair holds the id's bytes and the result expected for that encoding.
        for (const auto& [id, encoding] : {std::pair{Wide(0x84), 1}, std::pair{Ansi(0x84), 2}}) {
            EXPECT_EQ(Find(FileWith(size, {}, 0)), 0) << size;
            for (size_t offset = 0; offset <= 1100 && offset + id.size() <= size; ++offset) {
                // ASSERT stops at the first failure, where EXPECT could report hundreds of
                // offsets.
                ASSERT_EQ(Find(FileWith(size, id, offset)), encoding) << size << " at " << offset;
            }
            // Guards the unsigned subtraction, which would wrap for files shorter than the id.
            if (size >= id.size()) {
                EXPECT_EQ(Find(FileWith(size, id, size - id.size())), encoding) << size << " at the end";
            }
        }
    }
}

TEST(InfCleaner, NearMissesAreNotFound) {
    // another product, a case change, an id cut short
    std::vector<uint8_t> lower = Ansi(0x84);
    for (auto& c : lower) {
        c = static_cast<uint8_t>(std::tolower(c));
    }
    std::vector<uint8_t> wide_lower = Wide(0x84);
    wide_lower[0] = 'u';
    std::vector<uint8_t> ansi_cut = Ansi(0x84);
    ansi_cut.pop_back();
    for (const auto& id : {Wide(0x85), Ansi(0x85), lower, wide_lower, ansi_cut}) {
        for (size_t size : {size_t{300}, size_t{1000}}) {
            // At the very end no filler follows, so the cut id is tested against the end of the
            // file; at offset 100 it is followed by filler.
            EXPECT_EQ(Find(FileWith(size, id, size - id.size())), 0) << size;
            EXPECT_EQ(Find(FileWith(size, id, 100)), 0) << size;
        }
    }
}

TEST(InfCleaner, UtfSixteenIdCutBeforeItsLastZeroByteIsFound) {
    // The bytes after the file's end read as zero, and the id's last byte is
    // zero: such a file is found, at any size around the window's halves.
    std::vector<uint8_t> id = Wide(0x84);
    id.pop_back();
    // At size 41 the shortened id is the whole file.
    for (size_t size : {size_t{41}, size_t{256}, size_t{512}, size_t{700}, size_t{769}}) {
        EXPECT_EQ(Find(FileWith(size, id, size - id.size())), 1) << size;
    }
}

TEST(InfCleaner, PathsWithAndWithoutTrailingBackslash) {
    // clang-format off
    const struct { const char16_t* windows; const char16_t* system; const char16_t* inf; const char16_t* sys; } cases[] = {
        {u"C:\\WINDOWS", u"C:\\WINDOWS\\system32", u"\\\\?\\C:\\WINDOWS\\inf", u"\\\\?\\C:\\WINDOWS\\system32"},
        {u"C:\\WINDOWS\\", u"C:\\WINDOWS\\system32\\", u"\\\\?\\C:\\WINDOWS\\inf", u"\\\\?\\C:\\WINDOWS\\system32"},
        {u"C:\\", u"C:\\", u"\\\\?\\C:\\inf", u"\\\\?\\C:"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SystemPaths paths;
        BuildSystemPathsFrom(paths, c.windows, c.system);
        EXPECT_EQ(std::u16string(paths.inf_folder), c.inf);
        EXPECT_EQ(std::u16string(paths.system_folder), c.sys);
        const std::u16string windows(paths.windows_folder);
        EXPECT_EQ(windows + u"\\inf", c.inf);
    }
}

TEST(InfCleaner, CopyPathNoSlashLengths) {
    // Longer than every length tried, so in the last case the length of 260 ends the copy and not
    // the source's NUL; 259 characters remain.
    std::u16string long_path(400, u'a');
    // clang-format off
    const struct { const char16_t* source; int length; std::u16string copy; } cases[] = {
        {u"C:\\a\\", 5, u"C:\\a"}, {u"C:\\a\\", 4, u"C:\\a"}, {u"C:\\a\\", 3, u"C:"}, {u"\\", 1, u""},
        {u"C:\\a", 0, u""}, {u"C:\\a", -1, u""}, {u"C:\\a", 261, u""}, {u"C:\\a", 200, u"C:\\a"},
        {long_path.c_str(), 260, std::u16string(259, u'a')},
    };
    // clang-format on
    for (const auto& c : cases) {
        char16_t destination[kPathChars + 8];
        // The marks past kPathChars show a write beyond the path's own space; the 8 extra elements
        // keep such a write inside the array.
        std::fill(std::begin(destination), std::end(destination), u'#');
        CopyPathNoSlash(destination, c.source, c.length);
        EXPECT_EQ(std::u16string(destination), c.copy) << c.length;
        EXPECT_EQ(destination[kPathChars], u'#') << "written past the path";
    }
}

}  // namespace
}  // namespace setup
