#pragma once
// Keeps Mesa's GL libraries loaded until the program exits. Mesa unloads its
// DRI driver (swrast_dri.so under Xvfb) when the X display closes, and its
// dispatch library libglapi with the last library that uses it; the blocks
// they still point to from their own static data (three blocks of the
// driver's, 240 bytes, in card-shot; libglapi's copies of the names the
// editor looked up) then look lost to LeakSanitizer at exit, with frames in a
// library that is no longer mapped, so no suppression can name it. Kept loaded, their data stays a root and the blocks stay reachable;
// the program's own blocks are checked as before. A program that renders
// through GLX calls this once its GL context exists.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace kwo_test {

inline void keep_gl_libraries_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            const char* path = info->dlpi_name;
            if (path == nullptr || *path == 0) return 0;
            const char* name = std::strrchr(path, '/');
            name = name ? name + 1 : path;
            const size_t length = std::strlen(name);
            const bool driver = length > 7 && std::strcmp(name + length - 7, "_dri.so") == 0;
            if (driver || std::strncmp(name, "libglapi.so", 11) == 0) {
                // Loaded already: the handle only marks it never to be unloaded.
                (void)dlopen(path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

}  // namespace kwo_test
