// The VST3 module entry points and the plug-in factory: one class, the
// instrument, whose instances are vst3::Component objects.
#include <atomic>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/vsttypes.h"

#include "plugin/identity.h"
#include "plugin/instance.h"
#include "plugin/vst3/component.h"

namespace kwo_plugin::vst3 {

using namespace Steinberg;

namespace {

// Cuts the text to N − 1 bytes so that the terminator fits, N being deduced from the field itself:
// 70 bytes into a char8[64] leave 63 and a zero at index 63.
template <size_t N>
void copy_text(char8 (&out)[N], std::string_view text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

template <size_t N>
void copy_text(char16 (&out)[N], std::string_view text) {
    size_t n = std::min(text.size(), N - 1);
    // One byte becomes one UTF-16 unit with no UTF-8 decoding, so the text is expected to be
    // ASCII. The step through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9
    // gives 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < n; ++i) out[i] = char16(static_cast<unsigned char>(text[i]));
    out[n] = 0;
}

}  // namespace

class Factory final : public IPluginFactory3 {
  public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        if (same_iid(iid, FUnknown::iid) || same_iid(iid, IPluginFactory::iid) || same_iid(iid, IPluginFactory2::iid) ||
            same_iid(iid, IPluginFactory3::iid)) {
            addRef();
            *obj = static_cast<IPluginFactory3*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32 PLUGIN_API release() override {
        // fetch_sub gives the count before the drop, hence the − 1. Acquire-release makes other
        // threads' last uses of the object happen before the delete, and the count is returned
        // from a local because refs_ is gone by then.
        uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        if (info == nullptr) return kInvalidArgument;
        *info = PFactoryInfo{};
        copy_text(info->vendor, identity::VENDOR);
        copy_text(info->url, identity::URL);
        copy_text(info->email, identity::EMAIL);
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }

    int32 PLUGIN_API countClasses() override { return 1; }

    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override { return class_info(index, info); }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override { return class_info(index, info); }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override { return class_info(index, info); }

    tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        *obj = nullptr;
        // The class id is 16 raw bytes, not a C string, so memcmp runs over the size of a TUID.
        // The result pointer was cleared first, so a refusal here leaves the host with null.
        if (cid == nullptr || iid == nullptr || std::memcmp(cid, identity::VST3_CLASS_ID, sizeof(TUID)) != 0)
            return kInvalidArgument;
        auto* component = new Component();
        tresult found = component->queryInterface(reinterpret_cast<const char*>(iid), obj);
        component->release();  // the reference of creation; the query holds its own
        if (found != kResultOk) {
            *obj = nullptr;
            return kInvalidArgument;
        }
        return kResultOk;
    }

  private:
    // The one class, in any of the three forms of its information.
    template <class Info>
    static tresult class_info(int32 index, Info* info) {
        // Index 0 is the sole valid one, in step with countClasses; the two must change together
        // if a class is added.
        if (index != 0 || info == nullptr) return kInvalidArgument;
        *info = Info{};
        std::memcpy(info->cid, identity::VST3_CLASS_ID, sizeof info->cid);
        info->cardinality = PClassInfo::kManyInstances;
        copy_text(info->category, kVstAudioEffectClass);
        copy_text(info->name, identity::NAME);
        // PClassInfo lacks these fields, so the branch has to be discarded at compile time. In
        // PClassInfoW the vendor, version and SDK version are char16 arrays and the subcategories
        // char8; overload resolution picks the matching copy_text.
        if constexpr (!std::is_same_v<Info, PClassInfo>) {
            copy_text(info->subCategories, identity::VST3_SUBCATEGORIES);
            copy_text(info->vendor, identity::VENDOR);
            copy_text(info->version, identity::VERSION);
            copy_text(info->sdkVersion, kVstVersionString);
        }
        return kResultOk;
    }

    // Starts at 1, the reference GetPluginFactory hands to its caller, whose release deletes the
    // factory if no others were taken.
    std::atomic<uint32> refs_{1};
};

}  // namespace kwo_plugin::vst3

extern "C" {

__attribute__((visibility("default"))) Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory() {
    return new kwo_plugin::vst3::Factory();
}

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    kwo_plugin::framework::install_logger();
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit() { return true; }

}  // extern "C"
