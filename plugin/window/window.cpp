/*
 * Runs an editor window on a thread of its own and gives the host a handle to close it; the scale
 * arithmetic and the filter for pasted text live here too. open_parented starts the thread, which
 * enters x11::run_window, and blocks until that thread reports a window id or gives up. The event
 * loop then paces frames and passes on events until the window, the handler or the host ends it.
 * Host and window thread share the flags in ParentLink, a socket pair that wakes the poll, and a
 * ThreadEnd that lets close wait for a limited time before it joins.
 */
#include "plugin/window.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>

#include "kwo/log.h"
#include "plugin/window/x11.h"

namespace kwo_plugin::window {

using std::chrono::nanoseconds;

// ---- sizes and scale ----

namespace {

bool usable(double f) { return std::isfinite(f) && f > 0; }

// The limits are tested before lround, whose result is unspecified for a value it cannot
// represent. A side is therefore at least 1 and at most MAX_SIDE.
uint32_t side(double v) {
    if (!(v >= 1)) return 1;  // NaN too
    if (v >= MAX_SIDE) return MAX_SIDE;
    return uint32_t(std::lround(v));
}

}  // namespace

// The first source that applies wins. An Xft.dpi of 144 gives 144 / 96 = 1.5; without one, a
// screen 1920 pixels and 508 mm wide gives 1920 * 25.4 / 508 = 96 dpi, so 1.0.
double native_scale(const ScaleSources& s) {
    double f = 1.0;
    if (s.host) {
        f = *s.host;
    } else if (!s.resources_read) {
        f = 1.0;
    } else if (s.xft_dpi) {
        f = *s.xft_dpi / 96.0;
    } else {
        f = double(s.screen_width_px) * 25.4 / double(s.screen_width_mm) / 96.0;
    }
    // A screen that reports a width of 0 mm makes the division infinite or NaN, and a resource may
    // hold 0 or a negative number: all of these end as 1.0 here.
    return usable(f) ? f : 1.0;
}

// A side of 300 at scale 1.25 becomes 375, and logical_size turns 375 back into 300. Rounding
// means that not every size survives the round trip exactly.
Size physical_size(Size logical, double scale) {
    if (!usable(scale)) scale = 1.0;
    return {side(std::round(double(logical.width) * scale)),
            side(std::round(double(logical.height) * scale))};
}

Size logical_size(Size physical, double scale) {
    if (!usable(scale)) scale = 1.0;
    return {side(std::round(double(physical.width) / scale)),
            side(std::round(double(physical.height) / scale))};
}

// ---- the clipboard's text ----

namespace {

// The code point at the start of `in` and its length in bytes; none for a
// malformed sequence (overlong forms, surrogates and values above U+10FFFF
// among them), whose length is then 1.
std::pair<std::optional<char32_t>, size_t> decode(std::string_view in) {
    // Reads through uint8_t because char may be signed, which would break the comparisons below.
    // The input must not be empty: the lead byte is read without a check.
    const auto b = [&](size_t i) { return uint8_t(in[i]); };
    const uint8_t lead = b(0);
    if (lead < 0x80) return {lead, 1};
    size_t n = 0;
    char32_t cp = 0, least = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values above U+10FFFF,
    // so neither is accepted as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return {std::nullopt, 1};
    }
    // A sequence cut off by the end of the input counts as malformed. The length of 1 makes the
    // caller try again at the next byte, so a valid character after a broken lead byte is not
    // swallowed.
    if (in.size() < n) return {std::nullopt, 1};
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {std::nullopt, 1};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = cp << 6 | (b(i) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
    return {cp, n};
}

}  // namespace

// Appends without checking the code point. U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving
// C3, and the low six bits 0x29 give A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Makes one line of plain text from any bytes: line breaks and tabs become spaces, other control
// characters vanish, and malformed bytes become U+FFFD. "a\r\nb" gives "a b", because the CR is
// skipped and the LF then supplies the space.
std::string pasted_text(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        auto [cp, length] = decode(bytes);
        bytes.remove_prefix(length);
        if (!cp) {
            cp = 0xFFFD;
        } else if (*cp == '\r' && !bytes.empty() && bytes.front() == '\n') {
            continue;  // a CR LF pair is one line break
        } else if (*cp == '\n' || *cp == '\r' || *cp == '\t') {
            cp = ' ';
        } else if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) {
            continue;
        }
        std::string piece;
        append_utf8(piece, *cp);
        // The limit applies to the output, which can outgrow the input since U+FFFD takes three
        // bytes for one bad byte. Stopping before a whole piece keeps a character from being cut
        // in half.
        if (out.size() + piece.size() > CLIPBOARD_MAX) break;
        out += piece;
    }
    return out;
}

// ---- the event loop ----

EditorParentHandle::~EditorParentHandle() {
    link_->open.store(false, std::memory_order_relaxed);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

Clock steady_clock() {
    return [] {
        return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
}

Poll system_poll() {
    return [](std::array<PollEntry, 2>& entries, int timeout_ms) -> kwo::Status {
        pollfd fds[2];
        for (size_t i = 0; i < 2; ++i) fds[i] = {entries[i].fd, POLLIN, 0};
        int n;
        // A signal restarts the wait with the full timeout, so it may last longer than asked.
        do {
            n = ::poll(fds, 2, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return kwo::fail("poll failed: %s", std::strerror(errno));
        // A negative descriptor is ignored by poll and comes back with both flags false; the loop
        // relies on this when it has no wake descriptor.
        for (size_t i = 0; i < 2; ++i) {
            entries[i].readable = (fds[i].revents & POLLIN) != 0;
            entries[i].error = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        return {};
    };
}

void EditorEventLoop::will_close() {
    if (will_close_sent_) return;
    // Set before the event goes out, so that a handler that closes again from within it gets no
    // second WillClose.
    will_close_sent_ = true;
    handler_.event(WillClose{});
}

void EditorEventLoop::window_closed() {
    will_close();
    running_ = false;
}

// Each pass draws a frame if one is due, handles the events already queued, sleeps until the next
// frame or a wakeup, and then looks at the reasons to stop. Leaving through a close sends
// WillClose first; a failed drain or poll returns its error without it.
kwo::Status EditorEventLoop::run() {
    std::array<PollEntry, 2> entries;
    entries[0].fd = connection_.fd();
    entries[1].fd = parent_ ? parent_->wake_fd() : -1;
    nanoseconds last_frame = clock_();
    running_ = true;
    for (;;) {
        const nanoseconds next_frame = last_frame + FRAME_INTERVAL;
        if (clock_() >= next_frame) {
            handler_.frame();
            // After a late frame the grid restarts from it: no catch-up
            // frames.
            last_frame = std::max(next_frame, clock_() - FRAME_INTERVAL);
        }
        // Replies awaited during a frame may have pulled events into the connection's queue. The
        // descriptor does not show those as readable, so they must be handled before the poll
        // sleeps.
        if (auto s = connection_.drain(*this, false); !s) return s;
        const nanoseconds now = clock_();
        int timeout = 0;
        if (next_frame > now) {
            // The whole milliseconds of the part below one second.
            const auto left = (next_frame - now).count() % 1'000'000'000;
            // Rounded down, so the poll wakes early rather than late: 12.7 ms left gives a timeout
            // of 12, and below 1 ms the loop polls without waiting. Right after a frame next_frame
            // still holds the past due time, so the timeout stays 0 for that pass.
            timeout = int(left / 1'000'000);
        }
        for (auto& e : entries) e.readable = e.error = false;
        if (auto s = poll_(entries, timeout); !s) return s;
        if (entries[0].error) return kwo::fail("%s", POLL_ERROR);
        if (entries[0].readable)
            if (auto s = connection_.drain(*this, true); !s) return s;
        if (parent_ && parent_->close_flag()) {
            will_close();
            running_ = false;
            close_requested_ = false;
        }
        if (close_requested_) {
            will_close();
            running_ = false;
            close_requested_ = false;
            return {};
        }
        if (!running_) return {};
    }
}

// ---- the end-of-thread flag ----

void ThreadEnd::set() {
    // Notified under the lock: the closer may drop this right after it saw
    // the flag.
    std::lock_guard guard(lock);
    ended = true;
    changed.notify_all();
}

bool ThreadEnd::wait_for(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock);
    // The predicate covers an end that was set before the wait began as well as spurious wakeups.
    // Returns false only if the thread has not ended when the time is up.
    return changed.wait_for(guard, wait, [&] { return ended; });
}

// ---- the host side ----

EditorWindowHandle::EditorWindowHandle(EditorWindowHandle&& o) noexcept
    : window_id_(o.window_id_.exchange(-1)),
      link_(std::move(o.link_)),
      wake_fd_(std::exchange(o.wake_fd_, -1)),
      thread_(std::exchange(o.thread_, std::nullopt)),
      detached_(o.detached_) {}

EditorWindowHandle& EditorWindowHandle::operator=(EditorWindowHandle&& o) noexcept {
    if (this != &o) {
        close();
        // A close on the window thread leaves the thread record in place. It must be detached
        // before thread_ is overwritten, since destroying or replacing a joinable std::thread
        // terminates the process.
        drop_thread();
        window_id_ = o.window_id_.exchange(-1);
        link_ = std::move(o.link_);
        wake_fd_ = std::exchange(o.wake_fd_, -1);
        thread_ = std::exchange(o.thread_, std::nullopt);
        detached_ = o.detached_;
    }
    return *this;
}

void EditorWindowHandle::drop_thread() {
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (!thread_) return;
    // Only a close from the window thread itself leaves a record: that
    // thread cannot join itself.
    if (thread_->thread.joinable()) thread_->thread.detach();
    thread_.reset();
}

void EditorWindowHandle::close() {
    // The exchange hands the id to one caller only, so a second close finds -1 and sends nothing.
    // A handle that never got a window takes the same path.
    const int64_t id = window_id_.exchange(-1, std::memory_order_acq_rel);
    const bool on_window_thread = link_ && link_->thread.load() == std::this_thread::get_id();
    if (id < 0) {
        if (!on_window_thread) drop_thread();
        return;
    }
    link_->close.store(true, std::memory_order_relaxed);
    // On the window thread only the flag: the loop ends at its next check,
    // and the record goes with the handle.
    if (on_window_thread) return;
    // The flag is what ends the loop; the byte only cuts its poll short. The send neither raises
    // SIGPIPE if the thread has already closed its end nor blocks the host.
    if (wake_fd_ >= 0) {
        const char byte = 0;
        (void)::send(wake_fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (!thread_) return;
    EditorWindowThread record = std::move(*thread_);
    thread_.reset();
    // join alone could block the host without limit. Once the flag is set the thread has nothing
    // left but to return, so the join is short.
    if (record.end->wait_for(CLOSE_WAIT)) {
        record.thread.join();
    } else {
        KWO_WARN(LOG_TARGET, "the editor window thread did not end within 2 s");
        // The detached thread still runs this library's code, which must stay mapped even if the
        // host unloads the plugin.
        pin_library();
        record.thread.detach();
        detached_ = true;
    }
}

void pin_library() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pin_library), &info) || !info.dli_fname) return;
    // The main program's own code needs no pin, and a null handle is fine:
    // the flags alone keep a loaded library from ever being unloaded.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

EditorWindowHandle EditorWindow::open_parented(uint32_t parent, WindowOptions options, Build build) {
    EditorWindowHandle handle;
    handle.link_ = std::make_shared<ParentLink>();
    int pair[2] = {-1, -1};
    // Without a socket pair the window still opens: the loop gets -1 as its wake descriptor and
    // sees a close at its next pass instead of at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) pair[0] = pair[1] = -1;
    handle.wake_fd_ = pair[0];
    auto parent_handle = std::make_unique<EditorParentHandle>(handle.link_, pair[1]);

    auto reported = std::make_shared<std::promise<std::optional<uint32_t>>>();
    std::future<std::optional<uint32_t>> window = reported->get_future();
    auto end = std::make_shared<ThreadEnd>();
    std::thread thread([parent, options = std::move(options), build = std::move(build),
                        parent_handle = std::move(parent_handle), reported, end,
                        link = handle.link_]() mutable {
        // Stored before any window is reported, so that close can tell the window thread apart
        // from the moment the handle has an id.
        link->thread.store(std::this_thread::get_id());
        {
            // Releases the opener when the thread ends before it reported a
            // window.
            bool sent = false;
            const auto report = [&](std::optional<uint32_t> id) {
                if (sent) return;
                sent = true;
                reported->set_value(id);
            };
            try {
                kwo::Status s = x11::run_window(parent, options, build, std::move(parent_handle), report);
                if (!s) KWO_ERROR(LOG_TARGET, "the editor window ended: %s", s.error().display().c_str());
            } catch (const std::exception& e) {
                KWO_ERROR(LOG_TARGET, "the editor window ended: %s", e.what());
            } catch (...) {
                KWO_ERROR(LOG_TARGET, "the editor window ended on an unknown exception");
            }
            // Does nothing if a window was reported. Otherwise the opener, blocked on the future,
            // gets its answer here, whether run_window failed or threw.
            report(std::nullopt);
        }
        // Comes after run_window has returned and so after the teardown of the handler, the X
        // connection and the parent handle.
        end->set();
    });
    handle.thread_ = EditorWindowThread{std::move(thread), end};
    const std::optional<uint32_t> id = window.get();
    if (id) handle.window_id_.store(int64_t(*id), std::memory_order_release);
    if (!id) {
        // The thread has given up before it reported a window and ends
        // right after: nothing remains to close.
        handle.thread_->thread.join();
        handle.thread_.reset();
    }
    return handle;
}

}  // namespace kwo_plugin::window
