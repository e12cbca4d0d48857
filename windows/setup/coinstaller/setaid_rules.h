// The co-installer's rules that need no system: which device descriptions
// name a companion device, what the ASIO registration does for each state the
// registry is found in, and the instance ids one removal has handed on. Plain
// C++17 over 16-bit characters (wchar_t in the DLL, char16_t in the tests).
#pragma once

#include <stdint.h>

namespace setaid {

// Whether a device's description names `text`: its first characters equal the
// whole text, ASCII letters compared without their case. A null description
// (one that could not be read) matches nothing.
template <typename Char>
bool DescriptionMatches(const Char* description, const Char* text) {
    if (!description) {
        return false;
    }
    auto fold = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c; };
    for (; *text; ++text, ++description) {
        if (fold(*description) != fold(*text)) {
            return false;
        }
    }
    return true;
}

// The description buffer: 255 bytes are offered to the system, one more
// (zeroed) ends the text whatever was read.
constexpr uint32_t kDescriptionBytes = 255;
constexpr int kDescriptionChars = 128;

// The InprocServer32 value is read only when shorter than this.
constexpr uint32_t kServerPathBytes = 360;
constexpr int kServerPathChars = kServerPathBytes / 2 + 1;

// The class key as DIF_INSTALLDEVICE finds it.
enum class ClassKey {
    Absent,
    OurPath,  // its InprocServer32 value is our "\\?\" path, in any letter case
    Other,    // another file's path, no value, or a value too long to read
};

// A value read from the registry names a path only when the read succeeded
// and it is shorter than kServerPathBytes.
bool ServerValueUsable(bool read_succeeded, uint32_t bytes);

// The registry steps of the ASIO registration, in order.
struct RegistrationPlan {
    bool delete_class_key;   // with its subkeys
    bool write_class_key;    // class key, InprocServer32, ThreadingModel
    bool delete_driver_key;  // SOFTWARE\ASIO\<driver>, with its subkeys
    bool create_asio_key;    // SOFTWARE\ASIO
    // SOFTWARE\ASIO\<driver> with "CLSID" and "Description" is always written.
};
RegistrationPlan PlanRegistration(ClassKey class_key, bool asio_key_exists, bool driver_key_exists);

// The instance ids that one removal has handed to DIF_REMOVE: a device whose
// removal succeeded but that is still listed is not handed on again.
template <typename Char>
class HandedDevices {
  public:
    static constexpr int kCapacity = 32;
    static constexpr int kIdChars = 201;  // a device instance id with its NUL

    bool Contains(const Char* id) const {
        for (int i = 0; i < count_; ++i) {
            if (Same(ids_[i], id)) {
                return true;
            }
        }
        return false;
    }
    // False, nothing kept, when the list is full or the id too long.
    bool Add(const Char* id) {
        int length = 0;
        while (id[length]) {
            if (++length >= kIdChars) {
                return false;
            }
        }
        if (count_ == kCapacity) {
            return false;
        }
        for (int i = 0; i <= length; ++i) {
            ids_[count_][i] = id[i];
        }
        ++count_;
        return true;
    }

  private:
    // Instance ids compare without the case of their ASCII letters.
    static bool Same(const Char* a, const Char* b) {
        auto fold = [](Char c) { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 'a' + 'A') : c; };
        for (; *a && fold(*a) == fold(*b); ++a, ++b) {
        }
        return fold(*a) == fold(*b);
    }

    int count_ = 0;
    Char ids_[kCapacity][kIdChars];
};

}  // namespace setaid
