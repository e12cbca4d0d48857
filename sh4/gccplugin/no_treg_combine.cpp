// A GCC plugin for the SH cross compiler that switches off the back end's
// sh_treg_combine passes. GCC 12.2's SH back end drops the load and test in
// front of a branch on a loaded value in those passes (`if (*p)` becomes a bare
// `bf`), and no command-line flag turns them off; the gate override does.
#include <cstdio>
#include <cstring>

#include "gcc-plugin.h"
#include "plugin-version.h"
#include "tree-pass.h"

int plugin_is_GPL_compatible;

namespace {

constexpr const char REFUSED_PREFIX[] = "sh_treg_combine";

// Called before every pass with the pass's own gate verdict in *gcc_data.
void refuse_treg_combine(void* gcc_data, void*) {
    bool* gate_status = static_cast<bool*>(gcc_data);
    if (current_pass != nullptr && current_pass->name != nullptr &&
        std::strncmp(current_pass->name, REFUSED_PREFIX, sizeof REFUSED_PREFIX - 1) == 0)
        *gate_status = false;
}

}  // namespace

int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
    if (!plugin_default_version_check(version, &gcc_version)) {
        std::fprintf(stderr, "%s: built for GCC %s, loaded into GCC %s\n", info->base_name,
                     gcc_version.basever, version->basever);
        return 1;
    }
    register_callback(info->base_name, PLUGIN_OVERRIDE_GATE, refuse_treg_combine, nullptr);
    return 0;
}
