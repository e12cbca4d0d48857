// The VST3 module entry points and the plug-in factory.
#include "pluginterfaces/base/ipluginbase.h"

#include "plugin/instance.h"

using namespace Steinberg;

extern "C" {

__attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory() { return nullptr; }

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    kwo_plugin::framework::install_logger();
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit() { return true; }

}  // extern "C"
