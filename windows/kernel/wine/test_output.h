// What the wine test programs share: one line of text without a C runtime,
// and the "ok"/"FAILED" lines of checks with their count. Header only: each
// program has one set of counters.
#pragma once

#include <windows.h>

namespace tvkd_wine {

inline int passed = 0;
inline int failed = 0;

inline bool same(const void* left, const void* right, size_t count) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// One line of text, cut at its capacity.
class Text {
  public:
    Text() = default;
    Text(const char* text) { *this << text; }

    Text& operator<<(const char* text) {
        while (*text && length_ < kCapacity) {
            text_[length_++] = *text++;
        }
        return *this;
    }
    Text& operator<<(const Text& text) {
        for (int i = 0; i < text.length_ && length_ < kCapacity; ++i) {
            text_[length_++] = text.text_[i];
        }
        return *this;
    }
    Text& operator<<(unsigned long value) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (count && length_ < kCapacity) {
            text_[length_++] = digits[--count];
        }
        return *this;
    }
    Text& operator<<(long value) {
        if (value < 0) {
            *this << "-";
            return *this << (0UL - static_cast<unsigned long>(value));
        }
        return *this << static_cast<unsigned long>(value);
    }
    Text& operator<<(int value) { return *this << static_cast<long>(value); }
    // 0x and eight hexadecimal digits.
    Text& hex(unsigned long value) {
        *this << "0x";
        for (int shift = 28; shift >= 0; shift -= 4) {
            char digit[2] = {"0123456789ABCDEF"[(value >> shift) & 0xF], 0};
            *this << digit;
        }
        return *this;
    }

    const char* data() const { return text_; }
    DWORD length() const { return static_cast<DWORD>(length_); }

  private:
    static constexpr int kCapacity = 240;
    char text_[kCapacity];
    int length_ = 0;
};

inline void print(const Text& line) {
    Text text;
    text << line << "\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.length(), &written, nullptr);
}

inline void check(bool ok, const Text& what) {
    Text line(ok ? "ok " : "FAILED ");
    print(line << what);
    (ok ? passed : failed)++;
}

}  // namespace tvkd_wine
