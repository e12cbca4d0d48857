// The simulated registry's tree: keys and typed values below
// \Registry\Machine. Names compare case-insensitively (ASCII letters, as the
// names of this package use) and keep the case they were made with. Plain
// data: the simulated kernel keeps one tree, and the .reg text reader and
// writer (registry_text.h) work on trees of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

struct RegistryValue {
    std::u16string name;  // empty for the unnamed value
    uint32_t type = 0;    // REG_SZ, REG_DWORD, ...
    std::vector<uint8_t> data;
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryKey {
    std::u16string name;
    std::map<std::u16string, RegistryValue> values;  // by folded name
    std::map<std::u16string, RegistryKey> keys;      // by folded name
    bool operator==(const RegistryKey&) const = default;

    const RegistryValue* value(std::u16string_view name) const;
    // Sets a value, keeping the case of a name that exists.
    void set(std::u16string_view name, uint32_t type, std::vector<uint8_t> data);
};

// A name as the registry compares it.
std::u16string fold_name(std::u16string_view name);
// The components of a path of keys ("SYSTEM\CurrentControlSet"); false when
// one is empty. An empty path has no components.
bool split_key_path(std::u16string_view path, std::vector<std::u16string_view>* components);

class RegistryTree {
  public:
    // \Registry\Machine itself.
    RegistryKey root;

    // The key at a path below the root, or null.
    const RegistryKey* find(std::u16string_view path) const;
    RegistryKey* find(std::u16string_view path);
    // The key at a path below the root, made with the keys above it that are
    // missing; null for a path with an empty component.
    RegistryKey* create(std::u16string_view path);
    bool operator==(const RegistryTree&) const = default;
};

}  // namespace winsim
