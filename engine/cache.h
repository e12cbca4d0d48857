#pragma once
// The boot cache: every file is named after the package's hash, so that one
// package boots once per card mode and every later start (of any instance)
// loads the snapshot. Snapshots are written under a name unique to the
// writer and renamed into place, so that two instances booting one package
// at once never interleave their files.
#include <filesystem>
#include <string>

#include "engine/shared.h"
#include "kwo/error.h"
#include "machine/machine.h"

namespace kwo_engine::cache {

// The machine snapshot format version the names carry.
inline constexpr unsigned SNAPSHOT_VERSION = 7;

// The package's hash as 64 lower-case hex digits. A file (ZIP) hashes as its
// bytes; a folder hashes as the ROM and disk members the package reader
// selects, each as its length (u64, little-endian) then its bytes, so that
// renaming the members or the folder keeps cache and saved states.
kwo::Result<std::string> hash_file(const std::filesystem::path& path);

// "{hash}-v7.snap", "{hash}-md1-v7.snap" or "{hash}-md2-v7.snap" in `cache_dir`.
std::filesystem::path snapshot_path_for(const std::filesystem::path& cache_dir, const std::string& hash,
                                        CardMode card);

// The writer's temporary name for `snapshot` (kwo::temporary_path): its name
// without the extension, the process id, a process-wide counter, then
// "snap.tmp" ("{hash}-v7.4711.0.snap.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& snapshot);

// Saves the machine to a temporary file and renames it to `snapshot`;
// "writing {temporary}" or "renaming snapshot to {snapshot}" on failure, which
// removes the temporary file.
kwo::Status write_snapshot(const machine::Machine& m, const std::filesystem::path& snapshot);

}  // namespace kwo_engine::cache
