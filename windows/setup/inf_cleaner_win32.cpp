// The clean-up's file steps over Win32: the system's folders, the scan of one
// file through the window and the deletion, now or at the next restart.
#include <windows.h>

#include "windows/setup/inf_cleaner.h"

namespace setup {

namespace {

// Wide() and the buffer casts below reinterpret one character type as the other, which works only
// while both have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// `folder`, a backslash and `name`, cut at the path's capacity.
void JoinPath(char16_t* into, const char16_t* folder, const char16_t* name) {
    // Each loop stops at kPathChars - 1, which leaves room for the NUL even when the name is cut.
    int at = 0;
    for (const char16_t* c = folder; *c && at < kPathChars - 1; ++c) {
        into[at++] = *c;
    }
    if (at < kPathChars - 1) {
        into[at++] = u'\\';
    }
    for (const char16_t* c = name; *c && at < kPathChars - 1; ++c) {
        into[at++] = *c;
    }
    into[at] = 0;
}

// Borrows the handle: ScanInfForHardwareId opens and closes it, and the reader must not be used
// after that.
class HandleReader : public WindowReader {
  public:
    explicit HandleReader(HANDLE file) : file_(file) {}
    int64_t size() override {
        LONG high = 0;
        const DWORD at = SetFilePointer(file_, 0, &high, FILE_CURRENT);
        LONG end_high = 0;
        const DWORD end = SetFilePointer(file_, 0, &end_high, FILE_END);
        // Finding the length moved the file pointer to the end; both halves of the saved position
        // go back in, as the next read continues from there.
        SetFilePointer(file_, static_cast<LONG>(at), &high, FILE_BEGIN);
        if (end == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
            return -1;
        }
        // The low half is unsigned, so it fills the lower 32 bits without touching the upper:
        // halves 1 and 0x10 give 0x100000010.
        return static_cast<int64_t>(end_high) << 32 | end;
    }
    bool rewind() override {
        LONG high = 0;
        return !(SetFilePointer(file_, 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
                 GetLastError() != NO_ERROR);
    }
    int read(uint8_t* into, int count) override {
        DWORD got = 0;
        // A failed read looks like the end of the file to the window, so the search finds nothing
        // more and the file is kept.
        if (!ReadFile(file_, into, static_cast<DWORD>(count), &got, nullptr)) {
            return 0;
        }
        return static_cast<int>(got);
    }

  private:
    HANDLE file_;
};

}  // namespace

void BuildSystemPaths(SystemPaths& paths) {
    wchar_t windows[kPathChars] = {};
    wchar_t system[kPathChars] = {};
    // When the buffer is too small the call returns the size it needs, 260 or more, instead of the
    // length, and the folder is taken as empty. A failure returns 0 and leaves the zeroed buffer
    // empty as well.
    if (GetWindowsDirectoryW(windows, kPathChars) >= static_cast<UINT>(kPathChars)) {
        windows[0] = 0;
    }
    if (GetSystemDirectoryW(system, kPathChars) >= static_cast<UINT>(kPathChars)) {
        system[0] = 0;
    }
    BuildSystemPathsFrom(paths, reinterpret_cast<const char16_t*>(windows), reinterpret_cast<const char16_t*>(system));
}

int FileExistsAs(const char16_t* path, bool directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(Wide(path), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(search);
    const bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return is_directory == directory ? 1 : 0;
}

int DeleteFileOrAtRestart(const char16_t* path) {
    if (!FileExistsAs(path, false)) {
        return 1;
    }
    // DeleteFileW refuses a read-only file, so the attribute has to be cleared first.
    SetFileAttributesW(Wide(path), FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(Wide(path))) {
        return 1;
    }
    MoveFileExW(Wide(path), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return 0;
}

void ScanInfForHardwareId(const char16_t* path, uint16_t product_id) {
    // Share mode 0 makes the open fail while another program has the file open, and a folder that
    // matches the pattern cannot be opened this way either; both are skipped.
    HANDLE file = CreateFileW(Wide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    HandleReader reader(file);
    if (FindHardwareId(reader, product_id) != 0) {
        // Our own unshared handle would block the deletion, so it is closed first; the invalid
        // value then keeps the code below from closing it twice.
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        DeleteFileOrAtRestart(path);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
}

void RemoveOldInfFiles(uint16_t product_id) {
    SystemPaths paths;
    BuildSystemPaths(paths);
    const char16_t* const patterns[] = {u"oem*.Inf", u"TvIx*.Inf"};
    for (const char16_t* pattern : patterns) {
        char16_t search[kPathChars];
        JoinPath(search, paths.inf_folder, pattern);
        WIN32_FIND_DATAW found;
        const HANDLE list = FindFirstFileW(Wide(search), &found);
        // No match for one pattern must not end the scan, since the other may still find files.
        if (list == INVALID_HANDLE_VALUE) {
            continue;
        }
        // FindFirstFileW has already filled in the first entry, so it is scanned before
        // FindNextFileW is asked for another.
        do {
            char16_t path[kPathChars];
            // The entry holds the bare file name, so the folder is put in front again.
            JoinPath(path, paths.inf_folder, reinterpret_cast<const char16_t*>(found.cFileName));
            ScanInfForHardwareId(path, product_id);
        } while (FindNextFileW(list, &found));
        FindClose(list);
    }
}

}  // namespace setup
