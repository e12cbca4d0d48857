#pragma once
// Replacing a file whole: the new content goes to a temporary file beside the
// target, which is renamed over the target once it is complete, so that a
// reader finds the old file or the new one and never a part of either.
//
//   if (auto ok = kwo::replace_file(dir / "x.keys", bytes); !ok) ...
//   kwo::replace_file(snap, [&](const fs::path& tmp) { return save(tmp); },
//                     {.extension_last = true, .renamed = "snapshot"});
//
// The temporary name holds the target's name, the process id and the next
// number of one process-wide counter, and the file is created new: two
// writers, in one process or in two, never share a temporary file. On
// failure the temporary file is removed (unless it was another writer's) and
// the target stays as it was.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kwo/error.h"

namespace kwo {

// How a replacement names its temporary file and its failed rename.
struct ReplaceNaming {
    // The target's extension comes last, before ".tmp": "a.4711.0.snap.tmp"
    // for "a.snap"; otherwise the whole name comes first: "a.snap.4711.0.tmp".
    bool extension_last = false;
    // What a failed rename calls the file moved ("renaming {renamed} to
    // {target}"); the temporary path when empty.
    std::string_view renamed = {};
};

// "{stem}.{pid}.{n}{tail}".
std::string temporary_name(std::string_view stem, long pid, uint64_t n, std::string_view tail = ".tmp");

// The next temporary path for `target`: in its folder, with this process's
// id and the counter's next number.
std::filesystem::path temporary_path(const std::filesystem::path& target, const ReplaceNaming& naming = {});

// Writes the temporary file; it exists (empty) when this is called. Whatever
// must be flushed or synced to the file is done before it returns.
using FileFill = std::function<Status(const std::filesystem::path& temporary)>;

// Creates the temporary file, has `fill` write it and renames it to
// `target`. Errors: "writing {temporary}: {cause}" (the creation or the fill
// failed), "renaming {temporary or naming.renamed} to {target}: {cause}".
Status replace_file(const std::filesystem::path& target, const FileFill& fill,
                    const ReplaceNaming& naming = {});

// The same with `bytes` as the content, written and closed (each step
// checked) before the rename.
Status replace_file(const std::filesystem::path& target, std::span<const uint8_t> bytes);
Status replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kwo
