// The editor's file dialogs on macOS: AppKit's open panel, started on the
// main thread (the dialog jobs run there), with a completion handler that
// fills the pending answer the editor polls. Compiled only in the macOS
// build, as Objective-C++ with ARC.
#if __APPLE__
#import <AppKit/AppKit.h>

#include <memory>
#include <mutex>

#include "plugin/editor/file_dialog.h"

namespace kwo_plugin::editor {

namespace {

// The answer the completion handler leaves for the editor's poll.
struct Answer {
    std::mutex lock;
    std::optional<DialogAnswer> answer;
};

class PanelPending final : public PendingDialog {
  public:
    explicit PanelPending(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    std::optional<DialogAnswer> poll() override {
        std::lock_guard g(answer_->lock);
        return std::exchange(answer_->answer, std::nullopt);
    }

  private:
    std::shared_ptr<Answer> answer_;
};

class PanelDialogs final : public DialogService {
  public:
    std::unique_ptr<PendingDialog> open(std::string title, std::string filter_name,
                                        std::vector<std::string> extensions, bool several) override {
        auto answer = std::make_shared<Answer>();
        NSOpenPanel* panel = [NSOpenPanel openPanel];
        panel.title = [NSString stringWithUTF8String:title.c_str()];
        panel.message = [NSString stringWithUTF8String:filter_name.c_str()];
        NSMutableArray<NSString*>* types = [NSMutableArray array];
        for (const std::string& e : extensions) [types addObject:[NSString stringWithUTF8String:e.c_str()]];
        panel.allowedFileTypes = types;
        panel.canChooseFiles = YES;
        panel.canChooseDirectories = NO;
        panel.allowsMultipleSelection = several ? YES : NO;
        [panel beginWithCompletionHandler:^(NSModalResponse result) {
          DialogAnswer chosen;
          if (result == NSModalResponseOK) {
              std::vector<std::filesystem::path> paths;
              for (NSURL* url in panel.URLs)
                  if (url.isFileURL) paths.emplace_back(std::string(url.fileSystemRepresentation));
              if (!paths.empty()) chosen = std::move(paths);
          }
          std::lock_guard g(answer->lock);
          answer->answer = std::move(chosen);
        }];
        return std::make_unique<PanelPending>(answer);
    }
};

}  // namespace

std::unique_ptr<DialogService> appkit_dialogs() { return std::make_unique<PanelDialogs>(); }

}  // namespace kwo_plugin::editor
#endif
