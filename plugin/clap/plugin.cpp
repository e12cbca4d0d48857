// The CLAP plug-in wrapper around one framework::Instance.
#include "plugin/clap/plugin.h"

namespace kwo_plugin::clap {

const clap_plugin_t* create_plugin(const clap_host_t*, const clap_plugin_descriptor_t*) { return nullptr; }

}  // namespace kwo_plugin::clap
