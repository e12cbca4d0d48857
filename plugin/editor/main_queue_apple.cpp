// The editor's main queue on macOS: the host's main dispatch queue. Compiled
// only in the macOS build.
#if __APPLE__
#include <dispatch/dispatch.h>

#include "plugin/editor/state.h"

namespace kwo_plugin::editor {

namespace {

class MainDispatchQueue final : public MainQueue {
  public:
    void post(void (*fn)(void* context), void* context) override {
        dispatch_async_f(dispatch_get_main_queue(), context, fn);
    }
};

}  // namespace

std::shared_ptr<MainQueue> main_dispatch_queue() { return std::make_shared<MainDispatchQueue>(); }

}  // namespace kwo_plugin::editor
#endif
