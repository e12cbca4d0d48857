// The setup-file clean-up: finds the setup information files in the Windows
// inf folder that still name the unit's USB hardware id and deletes them, so
// that Windows no longer offers the removed driver. Built into the multimedia
// driver (its DRV_REMOVE) and the co-installer.
//
// The search runs through a 512-byte window over a reader, so the same code
// runs on Linux over byte buffers; the file steps (Win32 only) sit below.
#pragma once

#include <stdint.h>

namespace setup {

// A path's capacity in characters, the terminating NUL included.
constexpr int kPathChars = 260;

// The hardware id "USB\VID_vvvv&PID_pppp" (vvvv the vendor id the package is
// built for, pppp the product id, upper-case hexadecimal): 21 characters.
constexpr int kHardwareIdChars = 21;
// Into `text` (kHardwareIdChars + 1 characters with its NUL).
void FormatHardwareId(uint16_t product_id, char* text);
// Its UTF-16 little-endian bytes (42) and its ANSI bytes (21), as searched for.
void HardwareIdUtf16(uint16_t product_id, uint8_t* bytes);

// Where the window's bytes come from: one open file.
class WindowReader {
  public:
    // The file's length; the read position stays where it was.
    virtual int64_t size() = 0;
    // Back to the file's start; false when that fails.
    virtual bool rewind() = 0;
    // Up to `count` bytes into `into`; the number read, 0 at the end or on a
    // failure.
    virtual int read(uint8_t* into, int count) = 0;

  protected:
    ~WindowReader() = default;
};

// A file's bytes held in memory.
class BufferReader : public WindowReader {
  public:
    BufferReader(const uint8_t* bytes, int64_t size) : bytes_(bytes), size_(size) {}
    int64_t size() override { return size_; }
    bool rewind() override {
        at_ = 0;
        return true;
    }
    int read(uint8_t* into, int count) override;

  private:
    const uint8_t* bytes_;
    int64_t size_;
    int64_t at_ = 0;
};

// One file read through a 512-byte window whose lower half the cursor walks;
// the bytes after the file's end read as zero.
class SlidingFileWindow {
  public:
    static constexpr int kWindowBytes = 512;
    static constexpr int kHalfBytes = 256;

    explicit SlidingFileWindow(WindowReader& reader) : reader_(reader) {}

    // The file's length.
    int64_t Size() { return reader_.size(); }
    // The window's first read: false when nothing was read.
    bool Fill();
    // After the cursor moved on by one byte: once it has left the lower half,
    // the upper half moves down and the next 256 bytes (or zeros) come in;
    // false once the end was passed before.
    bool Advance();

    // The search for `pattern` (at most 42 bytes) from the file's start, at
    // every byte offset; case-sensitive.
    bool Search(const uint8_t* pattern, int length);

  private:
    WindowReader& reader_;
    int64_t bytes_left_ = 0;  // -1 once the end has been passed
    uint8_t window_[kWindowBytes] = {};
    int cursor_ = 0;  // into the lower half
};

// 1 when the file's bytes hold the hardware id for the product in UTF-16,
// 2 in ANSI (searched only when UTF-16 found nothing), 0 when neither.
int FindHardwareId(WindowReader& reader, uint16_t product_id);

// Copies `length` characters (1 to kPathChars) of `source` and drops a final
// backslash; any other length gives an empty `destination`.
char16_t* CopyPathNoSlash(char16_t* destination, const char16_t* source, int length);

// The three folders the clean-up and the co-installer use, each with the
// "\\?\" prefix and without a trailing backslash.
struct SystemPaths {
    char16_t windows_folder[kPathChars];
    char16_t system_folder[kPathChars];
    char16_t inf_folder[kPathChars];  // the Windows folder, "\inf"
};

// The paths from the folders the system names (with or without a trailing
// backslash).
void BuildSystemPathsFrom(SystemPaths& paths, const char16_t* windows_folder, const char16_t* system_folder);

#ifdef _WIN32
// The paths from GetWindowsDirectoryW and GetSystemDirectoryW.
void BuildSystemPaths(SystemPaths& paths);
// 1 when `path` exists and is a folder (directory true) or a file (false).
int FileExistsAs(const char16_t* path, bool directory);
// 1 when there was no file or it is deleted (read-only ones too), 0 when its
// deletion waits for the next restart.
int DeleteFileOrAtRestart(const char16_t* path);
// Deletes the file when it names the hardware id of the product.
void ScanInfForHardwareId(const char16_t* path, uint16_t product_id);
// Scans "oem*.Inf", then "TvIx*.Inf", in the inf folder.
void RemoveOldInfFiles(uint16_t product_id);
#endif

}  // namespace setup
