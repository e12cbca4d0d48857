// A registry in memory for the registration steps' tests: keys with names
// compared without regard to case, string values kept byte for byte, a log
// of every call, and a call made to fail on request.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "windows/asio/asio_registration.h"

namespace asio {

// Every handle is a number that keys_ maps to a shared tree node and the path it was opened by.
// The calls that take a handle go through Begin first, which logs them and may make them fail
// before they change anything.
class MemoryRegistry final : public Registry {
  public:
    // Nodes are shared between the tree and the open handles, so a key that Delete takes out of
    // the tree stays usable through a handle still open on it.
    struct Key {
        std::string name;
        // SetString stores the text with its NUL, while Put stores exactly the bytes it is given.
        std::vector<std::pair<std::string, std::string>> values;  // name ("" default), bytes
        std::vector<std::shared_ptr<Key>> subkeys;
    };

    struct Call {
        std::string kind;    // Open, Create, Query, SetString, EnumSubkey, Delete, Close
        std::string target;  // the key's path, and for values "|" and the value's name
        // The access asked for in Open, kKeyAllAccess for Create, and 0 for the other kinds.
        uint32_t access;
    };

    MemoryRegistry() {
        // The roots take the fixed handles 1 and 2 that ClassesRoot and LocalMachine answer;
        // opened keys count up from 16 and cannot collide with them.
        roots_[0] = std::make_shared<Key>(Key{"HKCR", {}, {}});
        roots_[1] = std::make_shared<Key>(Key{"HKLM", {}, {}});
        keys_[1] = {roots_[0], "HKCR"};
        keys_[2] = {roots_[1], "HKLM"};
    }

    // Call number `call` (from 1) answers `error` and does nothing.
    void FailCall(int call, long error) {
        // Calls of every kind count, Close included. The default 0 matches none, because the log
        // already holds the call when it is compared.
        fail_call_ = call;
        fail_error_ = error;
    }
    // Every deletion of a key of this name answers `error`.
    void FailDeleteOf(const std::string& name, long error) {
        fail_delete_ = name;
        // This is the same field FailCall sets, so when both are used the later error applies to
        // both.
        fail_error_ = error;
    }
    const std::vector<Call>& calls() const { return calls_; }
    // The two roots are in keys_ from the start and are not counted; 0 means every opened key was
    // closed again.
    int open_handles() const { return static_cast<int>(keys_.size()) - 2; }

    // Makes the key (and those above it) and sets a value ("" default).
    void Put(const std::string& path, const std::string& value = {}, const std::string& bytes = {},
             bool with_value = false) {
        auto key = Walk(path, true);
        if (with_value) {
            SetValue(*key, value, bytes);
        }
    }

    // Every key under the roots with its values, one line each, in the
    // order of their names; bytes outside printable ASCII as \xHH.
    std::string Dump() const {
        std::string out;
        for (const auto& root : roots_) {
            DumpKey(*root, root->name, out);
        }
        return out;
    }

    RegKey ClassesRoot() override { return 1; }
    RegKey LocalMachine() override { return 2; }

    long Open(RegKey parent, const char* name, uint32_t access, RegKey* key) override {
        if (long e = Begin("Open", Path(parent, name), access)) {
            return e;
        }
        // A failed open leaves *key as it was, but the attempt is in the log all the same.
        auto it = keys_.find(parent);
        if (it == keys_.end()) {
            return 6;  // ERROR_INVALID_HANDLE
        }
        auto found = Find(it->second.key, name);
        if (!found) {
            return kRegNotFound;
        }
        *key = next_++;
        keys_[*key] = {found, Path(parent, name)};
        return kRegOk;
    }
    long Create(RegKey parent, const char* name, RegKey* key) override {
        if (long e = Begin("Create", Path(parent, name), kKeyAllAccess)) {
            return e;
        }
        auto it = keys_.find(parent);
        if (it == keys_.end()) {
            return 6;
        }
        // Walk answers an existing key or makes it with those above it, so creating twice leaves
        // one key.
        auto made = Walk(it->second.key, name, true);
        *key = next_++;
        keys_[*key] = {made, Path(parent, name)};
        return kRegOk;
    }
    long Query(RegKey key, const char* value, char* data, uint32_t* bytes) override {
        if (long e = Begin("Query", Path(key, nullptr) + "|" + (value ? value : ""), 0)) {
            return e;
        }
        // An unknown handle throws from at() here, where Open and Create answer error 6.
        auto& k = *keys_.at(key).key;
        for (const auto& [name, content] : k.values) {
            if (Same(name, value ? value : "")) {
                // *bytes carries the capacity in and the size out. "abc" from SetString is 4
                // bytes: with a capacity of 3 nothing is copied, *bytes becomes 4 and the answer
                // is 234.
                if (content.size() > *bytes) {
                    *bytes = static_cast<uint32_t>(content.size());
                    return 234;  // ERROR_MORE_DATA
                }
                std::memcpy(data, content.data(), content.size());
                *bytes = static_cast<uint32_t>(content.size());
                return kRegOk;
            }
        }
        return kRegNotFound;
    }
    long SetString(RegKey key, const char* value, const char* text) override {
        if (long e = Begin("SetString", Path(key, nullptr) + "|" + (value ? value : ""), 0)) {
            return e;
        }
        // The NUL counts as part of the data, so Dump shows it as \x00 at the end of the value.
        SetValue(*keys_.at(key).key, value ? value : "", std::string(text, std::strlen(text) + 1));
        return kRegOk;
    }
    long EnumSubkey(RegKey key, uint32_t index, char* name, uint32_t capacity) override {
        if (long e = Begin("EnumSubkey", Path(key, nullptr), 0)) {
            return e;
        }
        auto& k = *keys_.at(key).key;
        // Indexes follow the order of creation, and deleting a key moves the later ones down by
        // one; a caller that deletes while it counts upwards would skip keys.
        if (index >= k.subkeys.size()) {
            return kRegNoMoreItems;
        }
        const std::string& n = k.subkeys[index]->name;
        if (n.size() + 1 > capacity) {
            return 234;
        }
        std::memcpy(name, n.c_str(), n.size() + 1);
        return kRegOk;
    }
    long Delete(RegKey parent, const char* name) override {
        if (long e = Begin("Delete", Path(parent, name), 0)) {
            return e;
        }
        // Only the last part of the name is compared, so the failure applies wherever in the tree
        // the key is.
        if (!fail_delete_.empty() && Same(Last(name), fail_delete_)) {
            return fail_error_;
        }
        std::string path = name;
        std::shared_ptr<Key> holder = keys_.at(parent).key;
        // A name may be a path: "A\B" makes A the holder and leaves "B" to be looked for in it.
        const size_t cut = path.rfind('\\');
        if (cut != std::string::npos) {
            holder = Find(holder, path.substr(0, cut).c_str());
            path = path.substr(cut + 1);
        }
        if (!holder) {
            return kRegNotFound;
        }
        for (auto it = holder->subkeys.begin(); it != holder->subkeys.end(); ++it) {
            if (Same((*it)->name, path)) {
                if (!(*it)->subkeys.empty()) {
                    return 5;  // ERROR_ACCESS_DENIED, as RegDeleteKeyA answers
                }
                // Erasing spoils the iterator, so the loop must end here.
                holder->subkeys.erase(it);
                return kRegOk;
            }
        }
        return kRegNotFound;
    }
    long Close(RegKey key) override {
        if (long e = Begin("Close", Path(key, nullptr), 0)) {
            return e;
        }
        return keys_.erase(key) ? kRegOk : 6;
    }

  private:
    struct Handle {
        std::shared_ptr<Key> key;
        std::string path;
    };

    static bool Same(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            // The casts matter because std::tolower is undefined for negative char values.
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
    static std::string Last(const std::string& path) {
        const size_t cut = path.rfind('\\');
        return cut == std::string::npos ? path : path.substr(cut + 1);
    }

    long Begin(const std::string& kind, const std::string& target, uint32_t access) {
        // Logged before the test, so the size of the log is this call's own number, counted from
        // 1.
        calls_.push_back({kind, target, access});
        if (static_cast<int>(calls_.size()) == fail_call_) {
            return fail_error_;
        }
        return kRegOk;
    }

    std::string Path(RegKey key, const char* name) const {
        auto it = keys_.find(key);
        // An unknown handle gives "?" instead of throwing, so that the log can still record a bad
        // call.
        std::string path = it == keys_.end() ? "?" : it->second.path;
        if (name && *name) {
            path += "\\";
            path += name;
        }
        return path;
    }

    // Goes down one backslash-separated part at a time. An empty name answers the starting key;
    // without `make`, a missing part turns `at` null and ends the walk with null.
    static std::shared_ptr<Key> Walk(std::shared_ptr<Key> at, const char* name, bool make) {
        std::string rest = name;
        while (!rest.empty() && at) {
            const size_t cut = rest.find('\\');
            const std::string part = rest.substr(0, cut);
            rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
            std::shared_ptr<Key> next;
            for (auto& sub : at->subkeys) {
                if (Same(sub->name, part)) {
                    next = sub;
                }
            }
            if (!next && make) {
                next = std::make_shared<Key>(Key{part, {}, {}});
                at->subkeys.push_back(next);
            }
            at = next;
        }
        return at;
    }
    static std::shared_ptr<Key> Find(std::shared_ptr<Key> at, const char* name) { return Walk(at, name, false); }
    std::shared_ptr<Key> Walk(const std::string& path, bool make) {
        const size_t cut = path.find('\\');
        // The first part must be exactly "HKCR" to mean that root; anything else is taken as HKLM.
        auto root = path.substr(0, cut) == "HKCR" ? roots_[0] : roots_[1];
        return cut == std::string::npos ? root : Walk(root, path.substr(cut + 1).c_str(), make);
    }

    static void SetValue(Key& key, const std::string& value, const std::string& bytes) {
        for (auto& [name, content] : key.values) {
            if (Same(name, value)) {
                // The value keeps the spelling of the name it was first set with.
                content = bytes;
                return;
            }
        }
        key.values.emplace_back(value, bytes);
    }

    static void DumpKey(const Key& key, const std::string& path, std::string& out) {
        out += path + "\n";
        // Sorting a copy leaves the real order alone, on which EnumSubkey's indexes depend.
        auto values = key.values;
        std::sort(values.begin(), values.end());
        for (const auto& [name, bytes] : values) {
            out += "  " + (name.empty() ? std::string("@") : name) + "=";
            for (unsigned char c : bytes) {
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    // Room for the backslash, the x, two digits and the NUL.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                }
            }
            out += "\n";
        }
        auto subkeys = key.subkeys;
        std::sort(subkeys.begin(), subkeys.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
        for (const auto& sub : subkeys) {
            DumpKey(*sub, path + "\\" + sub->name, out);
        }
    }

    std::shared_ptr<Key> roots_[2];
    std::map<RegKey, Handle> keys_;
    RegKey next_ = 16;
    std::vector<Call> calls_;
    int fail_call_ = 0;
    long fail_error_ = 0;
    std::string fail_delete_;
};

}  // namespace asio
