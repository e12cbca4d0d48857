/*
 * Searches a file's bytes for the hardware id and builds the folder paths for the clean-up.
 * FindHardwareId runs one SlidingFileWindow over the reader, for the UTF-16 form and, if that
 * fails, again for the ANSI form. Each Search rewinds the reader, loads the window with Fill, then
 * alternates a compare at the cursor with Advance, which brings in further bytes; bytes_left_
 * carries the progress between them. BuildSystemPathsFrom prefixes the two given folders first,
 * because the inf folder is derived from the finished Windows folder.
 */
#include "windows/setup/inf_cleaner.h"

#include <string.h>

#include "windows/kernel/usb_ids.h"

namespace setup {

void FormatHardwareId(uint16_t product_id, char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    const char* prefix = "USB\\VID_";
    int at = 0;
    while (*prefix) {
        text[at++] = *prefix++;
    }
    const uint16_t vendor = TVKD_USB_VENDOR_ID;
    // Highest digit first, leading zeros kept: 0x0A5F at shifts 12, 8, 4 and 0 gives 0, A, 5, F.
    // The fixed four digits keep the length at 8 + 4 + 5 + 4 = 21.
    for (int shift = 12; shift >= 0; shift -= 4) {
        text[at++] = kHex[(vendor >> shift) & 0xF];
    }
    for (const char* c = "&PID_"; *c; ++c) {
        text[at++] = *c;
    }
    for (int shift = 12; shift >= 0; shift -= 4) {
        text[at++] = kHex[(product_id >> shift) & 0xF];
    }
    text[at] = 0;
}

void HardwareIdUtf16(uint16_t product_id, uint8_t* bytes) {
    char text[kHardwareIdChars + 1];
    FormatHardwareId(product_id, text);
    for (int i = 0; i < kHardwareIdChars; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(text[i]);
        bytes[2 * i + 1] = 0;
    }
}

int BufferReader::read(uint8_t* into, int count) {
    const int64_t left = size_ - at_;
    const int n = left < count ? static_cast<int>(left) : count;
    if (n > 0) {
        memcpy(into, bytes_ + at_, n);
    }
    at_ += n;
    return n;
}

bool SlidingFileWindow::Fill() {
    const int got = reader_.read(window_, kWindowBytes);
    if (got <= 0) {
        return false;
    }
    bytes_left_ -= got;
    // After a short read the window may still hold bytes of an earlier search, which could match;
    // zeros replace them.
    memset(window_ + got, 0, kWindowBytes - got);
    cursor_ = 0;
    return true;
}

bool SlidingFileWindow::Advance() {
    if (cursor_ < kHalfBytes) {
        return true;
    }
    memmove(window_, window_ + kHalfBytes, kHalfBytes);
    cursor_ -= kHalfBytes;
    uint8_t* upper = window_ + kHalfBytes;
    if (bytes_left_ > 0) {
        const int got = reader_.read(upper, kHalfBytes);
        if (got <= 0) {
            return false;
        }
        bytes_left_ -= got;
        memset(upper + got, 0, kHalfBytes - got);
        return true;
    }
    // The last bytes read now lie in the lower half and must still be walked, so one more round
    // runs over zeros. With 300 bytes, Fill leaves 0; at cursor 256 this sets -1 and offsets 256
    // to 299 get searched, and the next call at 256 ends the search.
    if (bytes_left_ == 0) {
        bytes_left_ = -1;
        memset(upper, 0, kHalfBytes);
        return true;
    }
    return false;
}

bool SlidingFileWindow::Search(const uint8_t* pattern, int length) {
    if (!reader_.rewind()) {
        return false;
    }
    bytes_left_ = Size();
    if (bytes_left_ <= 0 || !Fill()) {
        return false;
    }
    for (;;) {
        // The cursor is at most 255 here, so a 42-byte pattern ends by byte 297, well inside the
        // window.
        if (memcmp(window_ + cursor_, pattern, length) == 0) {
            return true;
        }
        ++cursor_;
        if (!Advance()) {
            return false;
        }
    }
}

int FindHardwareId(WindowReader& reader, uint16_t product_id) {
    SlidingFileWindow window(reader);
    uint8_t wide[2 * kHardwareIdChars];
    HardwareIdUtf16(product_id, wide);
    if (window.Search(wide, sizeof wide)) {
        return 1;
    }
    char ansi[kHardwareIdChars + 1];
    FormatHardwareId(product_id, ansi);
    if (window.Search(reinterpret_cast<const uint8_t*>(ansi), kHardwareIdChars)) {
        return 2;
    }
    return 0;
}

char16_t* CopyPathNoSlash(char16_t* destination, const char16_t* source, int length) {
    if (length < 1 || length > kPathChars) {
        destination[0] = 0;
        return destination;
    }
    int copied = 0;
    while (copied < length && copied < kPathChars - 1 && source[copied]) {
        destination[copied] = source[copied];
        ++copied;
    }
    // Just one backslash goes: "\\?\C:\" becomes "\\?\C:".
    if (copied > 0 && destination[copied - 1] == u'\\') {
        --copied;
    }
    destination[copied] = 0;
    return destination;
}

namespace {

// "\\?\" and `folder`, cut at the path's capacity.
void Prefixed(char16_t* into, const char16_t* folder) {
    char16_t full[kPathChars];
    const char16_t prefix[] = u"\\\\?\\";
    int at = 0;
    for (int i = 0; prefix[i]; ++i) {
        full[at++] = prefix[i];
    }
    while (*folder && at < kPathChars - 1) {
        full[at++] = *folder++;
    }
    full[at] = 0;
    CopyPathNoSlash(into, full, at);
}

}  // namespace

void BuildSystemPathsFrom(SystemPaths& paths, const char16_t* windows_folder, const char16_t* system_folder) {
    Prefixed(paths.windows_folder, windows_folder);
    Prefixed(paths.system_folder, system_folder);
    int at = 0;
    for (const char16_t* c = paths.windows_folder; *c && at < kPathChars - 1; ++c) {
        paths.inf_folder[at++] = *c;
    }
    for (const char16_t* c = u"\\inf"; *c && at < kPathChars - 1; ++c) {
        paths.inf_folder[at++] = *c;
    }
    paths.inf_folder[at] = 0;
}

}  // namespace setup
