#pragma once
// What kwo-pkg-info reports about a package path.
#include <filesystem>
#include <string>

namespace qforma_pkg::info {

struct Report {
    std::string out;  // the lines for standard output
    std::string err;  // the error text for standard error, empty on success
    int status = 0;   // 0 when the package is usable
};

// Loads the folder or ZIP archive at `path` and describes it: model, flash
// size, version, build label, both members' SHA-256, disk geometry, CIS block.
Report describe(const std::filesystem::path& path);

}  // namespace qforma_pkg::info
