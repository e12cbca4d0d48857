#include "windows/sim/nt/names.h"

#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

constexpr int kMaxLinkDepth = 32;

bool starts_with_folded(std::string_view text, std::string_view prefix) {
    // The prefix must already be case-folded, since just the text is folded here.
    return text.size() >= prefix.size() && fold(text.substr(0, prefix.size())) == prefix;
}

// Splits "\Dir\Rest" into the canonical directory and what follows it.
bool split_directory(std::string_view name, std::string* directory, std::string_view* rest) {
    static constexpr std::pair<std::string_view, std::string_view> kDirectories[] = {
        {"\\device\\", "\\Device\\"},
        {"\\dosdevices\\", "\\DosDevices\\"},
        {"\\??\\", "\\DosDevices\\"},
    };
    for (auto [folded, canonical] : kDirectories) {
        if (starts_with_folded(name, folded)) {
            *directory = canonical;
            *rest = name.substr(folded.size());
            return true;
        }
    }
    return false;
}

}  // namespace

NTSTATUS parse_new_name(std::string_view name, Path* path) {
    if (name.empty() || name[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::string directory;
    std::string_view leaf;
    if (!split_directory(name, &directory, &leaf)) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (leaf.empty() || leaf.find('\\') != std::string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    path->display = directory + std::string(leaf);
    path->key = fold(path->display);
    return STATUS_SUCCESS;
}

NTSTATUS resolve(const KernelState& k, std::string_view path, PDEVICE_OBJECT* device, std::string* rest) {
    std::string current(path);
    for (int depth = 0; depth < kMaxLinkDepth; depth++) {
        if (current.empty() || current[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::string directory;
        std::string_view tail;
        if (!split_directory(current, &directory, &tail)) return STATUS_OBJECT_PATH_NOT_FOUND;
        size_t end = tail.find('\\');
        std::string_view leaf = tail.substr(0, end);
        // Keeps its leading backslash, so \Device\Foo\bar gives leaf Foo and after \bar, which can
        // be appended directly to a link's target.
        std::string after = end == std::string_view::npos ? std::string() : std::string(tail.substr(end));
        if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
        auto it = k.names.find(fold(directory + std::string(leaf)));
        if (it == k.names.end())
            return after.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        if (!it->second.link) {
            *device = it->second.device;
            *rest = after;
            return STATUS_SUCCESS;
        }
        current = it->second.target + after;
    }
    // Reached after 32 links in a row, which is how a cycle of links ends.
    return STATUS_OBJECT_PATH_INVALID;
}

}  // namespace winsim
