#pragma once
// The editor's window: an X11 child window of the host's window with an
// OpenGL context of its own, driven by one thread per open editor.
//
// The host's thread opens the window with `EditorWindow::open_parented` and
// closes it with `EditorWindowHandle::close`; everything else (the X
// connection, the GL context, the editor's frames and events) lives on the
// window thread. The two share a close flag, an open flag, a pair of local
// stream sockets whose only use is to wake the window thread when the host
// closes, and an end-of-thread flag set as the thread's very last act.
//
// The event loop sleeps on the X connection and the wake-up end with the
// time to the next frame as timeout, on a fixed 15 ms grid that never queues
// catch-up frames. It takes its clock and its poll as parameters.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "kwo/error.h"

namespace kwo_plugin::window {

inline constexpr const char* LOG_TARGET = "kwo_plugin::window";
inline constexpr std::chrono::nanoseconds FRAME_INTERVAL{15'000'000};
inline constexpr std::chrono::milliseconds CLOSE_WAIT{2000};
inline constexpr const char* NO_GL_CONTEXT = "Could not create OpenGL context";
inline constexpr const char* POLL_ERROR = "xcb connection poll error";
inline constexpr const char* WINDOW_TITLE = "KWO Emulator";
// The largest side of an X window.
inline constexpr uint32_t MAX_SIDE = 32767;

// ---- sizes and scale ----

struct Size {
    uint32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// What the window's native scale is made from.
struct ScaleSources {
    std::optional<double> host;     // the host's factor, when it gave one
    bool resources_read = true;     // the X resource query succeeded
    std::optional<double> xft_dpi;  // the Xft.dpi resource, when present
    uint32_t screen_width_px = 0, screen_width_mm = 0;
};

// The host's factor; else Xft.dpi / 96; else the screen's pixels per
// millimetre against 96 dpi; 1.0 when the resources cannot be read. A factor
// that is not finite or not above 0 becomes 1.0.
double native_scale(const ScaleSources& sources);
// Logical × scale, each side rounded and held within 1 to 32,767 pixels.
Size physical_size(Size logical, double scale);
// Physical ÷ scale, rounded, held within 1 to 32,767.
Size logical_size(Size physical, double scale);

// ---- window events ----

struct Resized {
    Size logical, physical;
    double scale = 1;
};
// Pointer position in physical pixels from the window's top-left.
struct PointerMoved {
    float x = 0, y = 0;
};
struct PointerLeft {};
struct PointerEntered {};
// Button 0 primary, 1 middle, 2 secondary (X's buttons 1, 2, 3).
struct Button {
    uint8_t button = 0;
    bool down = false;
    // Where the pointer was at the change and when it happened (seconds on
    // the window system's clock), when the window tells.
    std::optional<PointerMoved> at = std::nullopt;
    std::optional<double> seconds = std::nullopt;
};
// Wheel notches, positive up and right.
struct Wheel {
    float x = 0, y = 0;
};
struct Modifiers {
    bool shift = false, control = false, alt = false, super = false;
    bool operator==(const Modifiers&) const = default;
};
struct Key {
    uint32_t keysym = 0;
    bool down = false;
    Modifiers modifiers;
    std::string text;  // UTF-8 the key types, empty when none
};
struct WillClose {};

using Event = std::variant<Resized, PointerMoved, PointerEntered, PointerLeft, Button, Wheel, Key, WillClose>;

// ---- the event loop ----

// What the loop drives: the toolkit glue that runs the editor.
class Handler {
  public:
    virtual ~Handler() = default;
    // One pass of the editor's update and a repaint.
    virtual void frame() = 0;
    virtual void event(const Event& event) = 0;
};

// The shared flags of the host side and the window thread, and the window
// thread's id (set by that thread before it reports its window), by which a
// close knows it runs on the window thread.
struct ParentLink {
    std::atomic<bool> close{false};
    std::atomic<bool> open{true};
    std::atomic<std::thread::id> thread{};
};

// The window thread's share of the parent link: dropping it clears the open
// flag and closes the socket end.
class EditorParentHandle {
  public:
    EditorParentHandle(std::shared_ptr<ParentLink> link, int wake_fd)
        : link_(std::move(link)), wake_fd_(wake_fd) {}
    ~EditorParentHandle();
    EditorParentHandle(const EditorParentHandle&) = delete;
    EditorParentHandle& operator=(const EditorParentHandle&) = delete;
    bool close_flag() const { return link_->close.load(std::memory_order_relaxed); }
    int wake_fd() const { return wake_fd_; }

  private:
    std::shared_ptr<ParentLink> link_;
    int wake_fd_;
};

struct PollEntry {
    int fd = -1;
    bool readable = false;
    bool error = false;  // error or hang-up
};
using Clock = std::function<std::chrono::nanoseconds()>;
// Waits at most `timeout_ms` for either entry; fills in what happened.
using Poll = std::function<kwo::Status(std::array<PollEntry, 2>& entries, int timeout_ms)>;
// The monotonic clock and poll(2).
Clock steady_clock();
Poll system_poll();

// The X connection as the loop sees it.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual int fd() = 0;
    // Hands the events already buffered to `loop`'s handler (reading the
    // socket first when `read` is set).
    virtual kwo::Status drain(class EditorEventLoop& loop, bool read) = 0;
};

class EditorEventLoop {
  public:
    EditorEventLoop(Connection& connection, Handler& handler, EditorParentHandle* parent, Clock clock,
                    Poll poll)
        : connection_(connection),
          handler_(handler),
          parent_(parent),
          clock_(std::move(clock)),
          poll_(std::move(poll)) {}

    kwo::Status run();

    Handler& handler() { return handler_; }
    // The window manager asked to close the window: one will-close, then
    // the loop ends.
    void window_closed();
    // The editor asks to close its own window.
    void request_close() { close_requested_ = true; }
    bool running() const { return running_; }

  private:
    void will_close();

    Connection& connection_;
    Handler& handler_;
    EditorParentHandle* parent_;
    Clock clock_;
    Poll poll_;
    bool running_ = false;
    bool close_requested_ = false;
    bool will_close_sent_ = false;
};

// ---- the window and its thread ----

struct WindowOptions {
    Size logical{800, 600};
    std::optional<double> host_scale;
};

// What the window thread offers the handler it builds.
class Window {
  public:
    virtual ~Window() = default;
    virtual uint32_t id() const = 0;
    virtual double scale() const = 0;
    virtual Size physical_size() const = 0;
    // Resizes the X window (physical pixels).
    virtual void resize(Size physical) = 0;
    enum class Cursor : uint8_t { Arrow, ResizeDiagonal, Text };
    virtual void set_cursor(Cursor cursor) = 0;
    // Shows the frame drawn since the last swap.
    virtual void swap_buffers() = 0;
    // Asks the loop to end (the editor closing its own window).
    virtual void request_close() = 0;
    // The clipboard, the X selection CLIPBOARD as UTF8_STRING. `copy` makes
    // the window its owner with `text`, which the window then hands to
    // whoever asks; `paste` asks the owner and waits at most 100 ms for the
    // answer: none when there is no owner, it refuses or is too slow, or its
    // answer is unusable. Events that arrive meanwhile are kept for the loop.
    virtual void copy(std::string text) = 0;
    virtual std::optional<std::string> paste() = 0;
};

inline constexpr std::chrono::milliseconds PASTE_WAIT{100};
// The most text the clipboard hands over or takes in one piece, in bytes.
inline constexpr size_t CLIPBOARD_MAX = 64 * 1024;

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Another program's clipboard bytes as text for a single-line field: valid
// UTF-8, each malformed sequence replaced by U+FFFD, line breaks and tabs
// made blanks, other control characters dropped, cut to at most
// CLIPBOARD_MAX bytes without splitting a character.
std::string pasted_text(std::string_view bytes);

// The editor's build step, run on the window thread once the window and its
// GL context exist (current): returns the handler of the loop, or an error
// that ends the start.
using Build = std::function<kwo::Result<std::unique_ptr<Handler>>(Window& window)>;

// The end-of-thread flag: set as the window thread's very last act.
struct ThreadEnd {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    void set();
    // True when it was set within `wait`.
    bool wait_for(std::chrono::milliseconds wait);
};

struct EditorWindowThread {
    std::thread thread;
    std::shared_ptr<ThreadEnd> end;
};

class EditorWindowHandle {
  public:
    EditorWindowHandle() = default;
    ~EditorWindowHandle() {
        close();
        drop_thread();
    }
    EditorWindowHandle(EditorWindowHandle&&) noexcept;
    EditorWindowHandle& operator=(EditorWindowHandle&&) noexcept;

    std::optional<uint32_t> window_id() const {
        const int64_t id = window_id_.load(std::memory_order_acquire);
        return id < 0 ? std::nullopt : std::optional(uint32_t(id));
    }
    bool open() const { return link_ && link_->open.load(std::memory_order_relaxed); }
    // Flags, wakes and waits at most 2 s for the window thread; joins it or
    // leaves it detached. From the window thread itself it only sets the
    // flag. Safe to call more than once.
    void close();
    // Whether the last close gave up waiting and left the thread detached.
    bool detached() const { return detached_; }

  private:
    friend class EditorWindow;
    void drop_thread();

    // The X window id, -1 for none; a close from the window thread takes it.
    std::atomic<int64_t> window_id_{-1};
    std::shared_ptr<ParentLink> link_;
    int wake_fd_ = -1;
    std::optional<EditorWindowThread> thread_;
    bool detached_ = false;
};

class EditorWindow {
  public:
    // Opens a child window of the X window `parent` on a new window thread
    // and waits until it is there. A start that fails returns a handle with
    // no window id.
    static EditorWindowHandle open_parented(uint32_t parent, WindowOptions options, Build build);
};

// Keeps the library that holds this code loaded for the rest of the process
// (a detached window thread may still run it).
void pin_library();

}  // namespace kwo_plugin::window
