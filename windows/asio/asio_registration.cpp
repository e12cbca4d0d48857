#include "windows/asio/asio_registration.h"

namespace asio {

namespace {

constexpr int kKeyPathBytes = 128;

// The steps' record of the first failure of a writing or deleting call.
class Outcome {
  public:
    // Notes a call's result; the call's result again.
    long Note(long error) {
        if (error != kRegOk && first_ == kRegOk) {
            first_ = error;
        }
        return error;
    }
    int32_t Result() const { return HresultFromWin32(first_); }

  private:
    long first_ = kRegOk;
};

// `a` then `b` into `out`, cut at its capacity.
void Join(char (&out)[kKeyPathBytes], const char* a, const char* b) {
    int at = 0;
    for (; *a && at < kKeyPathBytes - 1; ++a) {
        out[at++] = *a;
    }
    for (; *b && at < kKeyPathBytes - 1; ++b) {
        out[at++] = *b;
    }
    out[at] = 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to case, within the first `limit` bytes.
bool SameText(const char* a, const char* b, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
        if (a[i] == 0) {
            return true;
        }
    }
    return true;
}

// Whether the key opens with all access; it is closed again at once. An open
// that finds no key is the answer "no"; any other refusal is also noted.
bool Exists(Registry& registry, Outcome& outcome, RegKey parent, const char* name) {
    RegKey key = 0;
    const long error = registry.Open(parent, name, kKeyAllAccess, &key);
    if (error != kRegOk) {
        if (error != kRegNotFound) {
            outcome.Note(error);
        }
        return false;
    }
    registry.Close(key);
    return true;
}

// Deletes the key with its subkeys, subkey 0 first until none is left; the
// first failure at any level ends the deletion and is its answer.
long DeleteTree(Registry& registry, RegKey parent, const char* name) {
    RegKey key = 0;
    long error = registry.Open(parent, name, kKeyDeleteAccess, &key);
    if (error != kRegOk) {
        return error;
    }
    for (;;) {
        char subkey[kSubkeyNameChars + 1];
        error = registry.EnumSubkey(key, 0, subkey, sizeof subkey);
        if (error == kRegNoMoreItems) {
            error = kRegOk;
            break;
        }
        if (error == kRegOk) {
            error = DeleteTree(registry, key, subkey);
        }
        if (error != kRegOk) {
            break;
        }
    }
    registry.Close(key);
    if (error != kRegOk) {
        return error;
    }
    return registry.Delete(parent, name);
}

// Creates the key and sets its string values (pairs of name and text, a null
// name for the default value).
void WriteKey(Registry& registry, Outcome& outcome, RegKey parent, const char* name,
              const char* const (*values)[2], int count) {
    RegKey key = 0;
    if (outcome.Note(registry.Create(parent, name, &key)) != kRegOk) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        outcome.Note(registry.SetString(key, values[i][0], values[i][1]));
    }
    registry.Close(key);
}

// Whether the class key's server names another file than `server_path`. A
// server that cannot be read names none.
bool NamesAnotherServer(Registry& registry, RegKey classes, const char* class_key, const char* server_path) {
    char server_key[kKeyPathBytes];
    Join(server_key, class_key, "\\InprocServer32");
    RegKey key = 0;
    if (registry.Open(classes, server_key, kKeyRead, &key) != kRegOk) {
        return false;
    }
    char data[kServerPathBytes + 1] = {};
    uint32_t bytes = kServerPathBytes;
    const long error = registry.Query(key, nullptr, data, &bytes);
    registry.Close(key);
    if (error != kRegOk) {
        return false;
    }
    data[bytes < kServerPathBytes ? bytes : kServerPathBytes] = 0;
    return !SameText(data, server_path, kServerPathBytes);
}

}  // namespace

int32_t RegisterServer(Registry& registry, const RegistrationNames& names, const char* server_path) {
    Outcome outcome;
    const RegKey classes = registry.ClassesRoot();
    const RegKey machine = registry.LocalMachine();
    char class_key[kKeyPathBytes];
    Join(class_key, "CLSID\\", names.class_id);

    bool write_class = true;
    if (Exists(registry, outcome, classes, class_key)) {
        if (NamesAnotherServer(registry, classes, class_key, server_path)) {
            write_class = false;
        } else {
            outcome.Note(DeleteTree(registry, classes, class_key));
        }
    }
    if (write_class) {
        const char* const class_values[][2] = {{nullptr, names.driver_name}};
        WriteKey(registry, outcome, classes, class_key, class_values, 1);
        char server_key[kKeyPathBytes];
        Join(server_key, class_key, "\\InprocServer32");
        const char* const server_values[][2] = {{nullptr, server_path}, {"ThreadingModel", "Apartment"}};
        WriteKey(registry, outcome, classes, server_key, server_values, 2);
    }

    char driver_key[kKeyPathBytes];
    Join(driver_key, "SOFTWARE\\ASIO\\", names.driver_name);
    if (Exists(registry, outcome, machine, "SOFTWARE\\ASIO")) {
        if (Exists(registry, outcome, machine, driver_key)) {
            outcome.Note(DeleteTree(registry, machine, driver_key));
        }
    } else {
        WriteKey(registry, outcome, machine, "SOFTWARE\\ASIO", nullptr, 0);
    }
    const char* const driver_values[][2] = {{"CLSID", names.class_id}, {"Description", names.driver_name}};
    WriteKey(registry, outcome, machine, driver_key, driver_values, 2);
    return outcome.Result();
}

int32_t UnregisterServer(Registry& registry, const RegistrationNames& names) {
    Outcome outcome;
    const RegKey classes = registry.ClassesRoot();
    const RegKey machine = registry.LocalMachine();
    char class_key[kKeyPathBytes];
    Join(class_key, "CLSID\\", names.class_id);
    if (Exists(registry, outcome, classes, class_key)) {
        outcome.Note(DeleteTree(registry, classes, class_key));
    }
    if (!Exists(registry, outcome, machine, "SOFTWARE\\ASIO")) {
        return outcome.Result();
    }
    char driver_key[kKeyPathBytes];
    Join(driver_key, "SOFTWARE\\ASIO\\", names.driver_name);
    if (Exists(registry, outcome, machine, driver_key)) {
        outcome.Note(DeleteTree(registry, machine, driver_key));
    }
    return outcome.Result();
}

bool BuildServerPath(char* path, int capacity, const char* directory, const char* file_name) {
    int length = 0;
    while (directory[length] && length < 260) {
        ++length;
    }
    if (length > 0 && directory[length - 1] == '\\') {
        --length;
    }
    int file_length = 0;
    while (file_name[file_length]) {
        ++file_length;
    }
    if (length + 1 + file_length + 1 > capacity) {
        return false;
    }
    int at = 0;
    for (int i = 0; i < length; ++i) {
        path[at++] = directory[i];
    }
    path[at++] = '\\';
    for (int i = 0; i < file_length; ++i) {
        path[at++] = file_name[i];
    }
    path[at] = 0;
    return true;
}

}  // namespace asio
