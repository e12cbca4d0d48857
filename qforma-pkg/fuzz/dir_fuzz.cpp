// The package reader over a folder: each input is laid out as a small tree
// (see tree.h) in a fresh folder, read with load_dir, and the pair it gives
// goes on to from_parts. The walk's outcome is worked out from the files that
// were made: the first file of each member name in depth-first, name-sorted
// order, passing over "._" names and anything that is not a plain file or
// folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "qforma-pkg/fuzz/fuzz_check.h"
#include "qforma-pkg/fuzz/tree.h"

namespace {

using namespace fuzz;
namespace fs = std::filesystem;
using qforma_pkg::MemberPair;
using qforma_pkg::PkgResult;
using tree::Kind;

// The process's own folder; each input's tree is made in it and removed.
fs::path* base = nullptr;

void remove_base() {
    std::error_code ec;
    if (base) fs::remove_all(*base, ec);
}

struct Made {
    std::vector<std::string> components;  // below the package folder
    Bytes contents;
    bool oversize = false;
};

bool is_apple_double(const std::string& name) { return name.size() >= 2 && name.starts_with("._"); }

// Makes the tree's nodes under `root`, each that can be (a name taken already
// in its folder leaves the node out); the plain files made, in node order.
std::vector<Made> materialize(const tree::Tree& t, const fs::path& root) {
    std::vector<Made> files;
    std::vector<std::optional<std::vector<std::string>>> folders = {std::vector<std::string>{}};
    std::vector<std::optional<fs::path>> made(t.nodes.size());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const tree::Node& n = t.nodes[i];
        std::optional<std::vector<std::string>> where = folders[n.parent];
        if (n.kind == Kind::Folder) folders.emplace_back();
        if (!where) continue;
        fs::path path = root;
        for (const std::string& c : *where) path /= c;
        path /= n.name;
        std::vector<std::string> components = *where;
        components.push_back(n.name);
        std::error_code ec;
        switch (n.kind) {
            case Kind::Folder:
                fs::create_directory(path, ec);
                if (ec || !fs::is_directory(fs::symlink_status(path, ec))) continue;
                folders.back() = components;
                break;
            case Kind::Link: {
                const bool dangling = n.target == i || !made[n.target];
                fs::create_symlink(dangling ? root / "absent" : *made[n.target], path, ec);
                if (ec) continue;
                break;
            }
            case Kind::File:
            case Kind::Oversize: {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                Made f{components, n.contents, n.kind == Kind::Oversize};
                bool ok = true;
                if (f.oversize) {
                    const auto c = qforma_pkg::classify(n.name);
                    const bool rom = c && c->second == Member::Rom;
                    ok = ::ftruncate(fd, off_t((rom ? qforma_pkg::MAX_ROM_FILE : qforma_pkg::MAX_DISK_FILE) +
                                               1)) == 0;
                } else if (!f.contents.empty()) {
                    ok = ::write(fd, f.contents.data(), f.contents.size()) == ssize_t(f.contents.size());
                }
                ::close(fd);
                FUZZ_CHECK(ok);
                files.push_back(std::move(f));
                break;
            }
        }
        made[i] = path;
    }
    return files;
}

// What load_dir must give for these files.
PkgResult<MemberPair> expected_outcome(std::vector<Made> files) {
    std::sort(files.begin(), files.end(),
              [](const Made& a, const Made& b) { return a.components < b.components; });
    std::array<const Made*, 4> slots{};
    for (const Made& f : files) {
        if (std::any_of(f.components.begin(), f.components.end(), is_apple_double)) continue;
        const auto c = qforma_pkg::classify(f.components.back());
        if (!c) continue;
        const Made*& slot = slots[qforma_pkg::slot_index(c->first, c->second)];
        if (!slot) slot = &f;
    }
    using qforma_pkg::Model;
    const Made* pick[2] = {};
    for (Model m : {Model::QForma, Model::QFormaNq}) {
        const Made* rom = slots[qforma_pkg::slot_index(m, Member::Rom)];
        const Made* disk = slots[qforma_pkg::slot_index(m, Member::Disk)];
        if (!rom || !disk) continue;
        if (pick[0]) return std::unexpected(PkgError::ambiguous_package());
        pick[0] = rom;
        pick[1] = disk;
    }
    if (!pick[0]) {
        const bool any_rom = slots[0] || slots[2];
        return std::unexpected(PkgError::missing_member(any_rom ? Member::Disk : Member::Rom));
    }
    if (pick[0]->oversize) return std::unexpected(PkgError::corrupt(Member::Rom, "file larger than 128 MiB"));
    if (pick[1]->oversize)
        return std::unexpected(
            PkgError::corrupt(Member::Disk, "file larger than the largest compressed disk image"));
    return MemberPair{pick[0]->contents, pick[1]->contents};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "qforma-pkg-dir-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    base = new fs::path(tmpl);
    std::atexit(remove_base);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const tree::Tree t = tree::decode(data, size);
    const fs::path root = *base / "pkg", link = *base / "link";
    std::error_code ec;
    fs::create_directory(root, ec);
    FUZZ_CHECK(!ec);
    const std::vector<Made> files = materialize(t, root);
    if (t.through_link) fs::create_directory_symlink(root, link, ec);
    FUZZ_CHECK(!ec);

    const auto pair = qforma_pkg::load_dir(t.through_link ? link : root);
    const auto expected = expected_outcome(files);
    fs::remove(link, ec);
    fs::remove_all(root, ec);
    FUZZ_CHECK(!ec);

    FUZZ_CHECK(pair.has_value() == expected.has_value());
    if (!pair) {
        FUZZ_CHECK(pair.error() == expected.error());
        return 0;
    }
    FUZZ_CHECK(*pair == *expected);
    check_package(pair->first, pair->second);
    return 0;
}
