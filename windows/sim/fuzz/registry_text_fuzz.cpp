// The .reg text reader on any bytes, over a tree that holds keys already: a
// refused text leaves the tree as it was; an accepted one is written, read
// back into the same tree, and written again to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "windows/sim/nt/registry_text.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "registry text: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    winsim::RegistryTree tree;
    tree.create(u"SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common")
        ->set(u"BufSize2", 4, {6, 0, 0, 0});
    const winsim::RegistryTree before = tree;
    if (!winsim::read_registry_text(text, tree)) {
        check(tree == before, "a refused text changed the tree");
        return 0;
    }
    std::string written = winsim::write_registry_text(tree);
    winsim::RegistryTree again;
    kwo::Status status = winsim::read_registry_text(written, again);
    check(status.has_value(), "the text written from a tree does not read back");
    check(again == tree, "the text written from a tree reads back as another tree");
    check(winsim::write_registry_text(again) == written, "a tree read back is written as another text");
    return 0;
}
