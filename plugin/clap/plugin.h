#pragma once
// The CLAP plug-in wrapper: one framework::Instance bound to the host that
// created it, behind a clap_plugin_t.
#include "clap/host.h"
#include "clap/plugin.h"

namespace kwo_plugin::clap {

// A new instance for `host`; the host frees it through the handle's destroy.
const clap_plugin_t* create_plugin(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor);

}  // namespace kwo_plugin::clap
