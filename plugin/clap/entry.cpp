// The CLAP entry point: clap_entry, its plug-in factory and the one
// descriptor it lists.
#include <cstring>
#include <mutex>

#include "clap/entry.h"
#include "clap/plugin-factory.h"
#include "plugin/clap/plugin.h"
#include "plugin/identity.h"
#include "plugin/instance.h"

namespace kwo_plugin::clap {

namespace {

// The features, null-terminated as CLAP lists them.
// (CLAP 1.1.1 types the list as non-const; it is never written.)
const char* FEATURES[] = {identity::CLAP_FEATURES[0], identity::CLAP_FEATURES[1],
                          identity::CLAP_FEATURES[2], nullptr};
static_assert(std::size(FEATURES) == identity::CLAP_FEATURES.size() + 1);

// Declared as CLAP 1.2.2: the plug-in ABI is the same across 1.x, and only
// what 1.1.1 already has is used.
constexpr clap_version_t DECLARED_VERSION = {1, 2, 2};

// The descriptor table, built on the first factory call and kept until the
// library is unloaded.
const clap_plugin_descriptor_t* descriptors() {
    static clap_plugin_descriptor_t table[1];
    static std::once_flag once;
    std::call_once(once, [] {
        table[0] = clap_plugin_descriptor_t{
            .clap_version = DECLARED_VERSION,
            .id = identity::CLAP_ID,
            .name = identity::NAME,
            .vendor = identity::VENDOR,
            .url = identity::URL,
            .manual_url = nullptr,
            .support_url = nullptr,
            .version = identity::VERSION,
            .description = identity::DESCRIPTION,
            .features = FEATURES,
        };
    });
    return table;
}

uint32_t get_plugin_count(const clap_plugin_factory_t*) {
    descriptors();
    return 1;
}

const clap_plugin_descriptor_t* get_plugin_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    const clap_plugin_descriptor_t* table = descriptors();
    return index == 0 ? &table[0] : nullptr;
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t* host, const char* plugin_id) {
    const clap_plugin_descriptor_t* table = descriptors();
    if (plugin_id == nullptr || host == nullptr) return nullptr;
    // Byte for byte with the terminating zero: a longer id does not match.
    if (std::strcmp(plugin_id, identity::CLAP_ID) != 0) return nullptr;
    return create_plugin(host, &table[0]);
}

constexpr clap_plugin_factory_t FACTORY = {
    .get_plugin_count = get_plugin_count,
    .get_plugin_descriptor = get_plugin_descriptor,
    .create_plugin = create,
};

bool init(const char*) {
    framework::install_logger();
    return true;
}

void deinit() {}

const void* get_factory(const char* factory_id) {
    if (factory_id == nullptr) return nullptr;
    if (std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
    return &FACTORY;
}

}  // namespace

}  // namespace kwo_plugin::clap

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    .clap_version = kwo_plugin::clap::DECLARED_VERSION,
    .init = kwo_plugin::clap::init,
    .deinit = kwo_plugin::clap::deinit,
    .get_factory = kwo_plugin::clap::get_factory,
};
