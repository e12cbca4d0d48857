#pragma once
// The editor's file dialogs: what a dialog service offers (a pending answer
// polled without waiting, the service that starts dialogs, the opener of an
// address in the browser), and the desktop's own, reached through the
// FileChooser portal on the session bus
// (org.freedesktop.portal.FileChooser.OpenFile, over sd-bus), with the
// hand-over of an address to the system's browser (xdg-open).
//
// Each dialog waits for its answer on a thread of the service with a bus
// connection of its own, never on the editor thread; the editor polls the
// pending answer once per frame. Dropping the service closes the requests
// still open (org.freedesktop.portal.Request.Close) and joins their threads,
// which look at the bus in turns of at most 100 ms.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kwo_plugin::editor {

// The target under which the editor logs, its dialogs included.
inline constexpr const char* LOG_TARGET = "kwo_plugin::editor";

// The answer of a finished file dialog: the chosen paths, or none when the
// user chose nothing.
using DialogAnswer = std::optional<std::vector<std::filesystem::path>>;

// A file dialog's pending answer, asked without waiting.
class PendingDialog {
  public:
    virtual ~PendingDialog() = default;
    // None while the dialog is open; then its answer, once.
    virtual std::optional<DialogAnswer> poll() = 0;
};

// A dialog that has already finished with `answer`.
std::unique_ptr<PendingDialog> finished_dialog(DialogAnswer answer);

// The platform's file dialogs.
class DialogService {
  public:
    virtual ~DialogService() = default;
    virtual std::unique_ptr<PendingDialog> open(std::string title, std::string filter_name,
                                                std::vector<std::string> extensions, bool several) = 0;
};

// Opens an address in the system's browser.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual void open(const std::string& url) = 0;
};

// The byte path of a "file://" URI (empty host or "localhost"), its
// percent escapes decoded; none for any other URI, a malformed escape, an
// encoded NUL or a path that is not absolute.
std::optional<std::filesystem::path> path_from_uri(std::string_view uri);

// The portal's filter list entry for `extensions`: each as "*.ext".
std::vector<std::string> glob_patterns(const std::vector<std::string>& extensions);

// File dialogs through the desktop portal. Without a session bus or a portal
// a dialog answers that nothing was chosen and logs the warning
// "no file dialog service: {}".
std::unique_ptr<DialogService> portal_dialogs();

#if __APPLE__
// File dialogs over AppKit's open panel, started on the main thread; a
// chosen file is its path's file-system bytes, a cancel gives nothing
// (file_dialog_apple.mm).
std::unique_ptr<DialogService> appkit_dialogs();
#endif

// `xdg-open` started with posix_spawnp, the address its one argument (no
// shell); exited children are reaped at each open and when the opener goes
// (a child still running then is waited for at most 2 s).
std::unique_ptr<UrlOpener> xdg_opener();

}  // namespace kwo_plugin::editor
