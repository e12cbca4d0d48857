/*
 * Creates the editor's X11 child window with its OpenGL context, turns X events into the handler's
 * events and exchanges clipboard text with other clients. run_window drives it: it opens the
 * window, builds the handler, reports the window id, runs the event loop and tears everything down
 * in a fixed order. Events are read through xcb while GLX, cursors and key lookup go through Xlib,
 * both on one connection. Events that arrive while a paste waits are set aside and handled by the
 * next drain. Once the window is known to be gone, a flag stops further buffer swaps.
 */
#include "plugin/window/x11.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <GL/glx.h>
#include <GL/glxext.h>
// clang-format on
// Xlib's names that clash with ours.
#undef Status

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "kwo/log.h"

namespace kwo_plugin::window::x11 {

namespace {

// The character a keysym types: Latin-1 keysyms are their code points, and
// keysyms 0x01000000 + U are U; none for the rest (function keys and
// others).
std::optional<uint32_t> keysym_char(KeySym sym) {
    // The gap from 0x7F to 0x9F holds control characters, which type nothing. Return, keysym
    // 0xFF0D, lies outside both ranges and gives none as well.
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return uint32_t(sym);
    if (sym >= 0x01000100 && sym <= 0x0110FFFF) return uint32_t(sym - 0x01000000);
    return std::nullopt;
}

// Matches whole words of the space-separated list. A plain search for GLX_EXT_swap_control would
// also succeed on GLX_EXT_swap_control_tear; here the character after the match must be a space or
// the end.
bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    std::string_view all(list);
    size_t at = 0;
    while ((at = all.find(name, at)) != std::string_view::npos) {
        const size_t end = at + name.size();
        if ((at == 0 || all[at - 1] == ' ') && (end == all.size() || all[end] == ' ')) return true;
        at = end;
    }
    return false;
}

// Creates the atom if the server does not have it yet. A failed request gives XCB_ATOM_NONE, which
// is how open notices that the clipboard cannot work.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return atom;
}

// The error of a checked request, as a failure text.
kwo::Status check(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
    // Waits for the server's verdict, a round trip, so it suits the setup but not each frame. The
    // caller owns the error, hence the copy of its code before the free.
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        const int code = e->error_code;
        std::free(e);
        return kwo::fail("%s failed with X error %d", what, code);
    }
    return {};
}

// One object with two faces: the handler sees a Window, the event loop a Connection. All calls
// belong on the window thread, where the GL context is current.
class XWindow final : public Window, public Connection {
  public:
    ~XWindow() override;
    kwo::Status open(uint32_t parent, const WindowOptions& options);

    // Window
    uint32_t id() const override { return window_; }
    double scale() const override { return scale_; }
    Size physical_size() const override { return physical_; }
    void resize(Size physical) override;
    void set_cursor(Cursor cursor) override;
    // Swapping on a vanished window would raise an error in Xlib's handler, see FrameGuard.
    void swap_buffers() override {
        if (!gone_) glXSwapBuffers(display_, window_);
    }
    // Whether the window still exists, asked of the server.
    bool alive();
    // Outside the loop's run, such as while the handler is being built or destroyed, there is no
    // loop to stop and the request is dropped.
    void request_close() override {
        if (loop_) loop_->request_close();
    }
    void copy(std::string text) override;
    std::optional<std::string> paste() override;

    // Connection
    int fd() override { return xcb_get_file_descriptor(c_); }
    kwo::Status drain(EditorEventLoop& loop, bool read) override;

    void set_loop(EditorEventLoop* loop) { loop_ = loop; }

  private:
    kwo::Status create_context();
    void handle(EditorEventLoop& loop, xcb_generic_event_t* event);
    void key(Handler& handler, const xcb_key_press_event_t& e, bool down);
    // Answers another client's request for the clipboard we own.
    void answer(const xcb_selection_request_event_t& e);
    // The owner's answer to our request, read from our property.
    std::optional<std::string> take_pasted();

    // Owns the connection: c_ is only a view of it and must not be closed separately.
    Display* display_ = nullptr;
    xcb_connection_t* c_ = nullptr;
    int screen_ = 0;
    xcb_window_t window_ = 0;
    xcb_colormap_t colormap_ = 0;
    GLXFBConfig config_ = nullptr;
    GLXContext context_ = nullptr;
    xcb_atom_t wm_protocols_ = 0, wm_delete_ = 0;
    // Made on first use and kept until the destructor, indexed by the Cursor value; 0 means not
    // made yet.
    std::array<::Cursor, 3> cursors_{};
    // Empty until the first set_cursor, so that the first call reaches the server whatever shape
    // it asks for.
    std::optional<Cursor> cursor_;
    double scale_ = 1;
    Size physical_;
    EditorEventLoop* loop_ = nullptr;
    // Only ever goes from false to true.
    bool gone_ = false;

    // The clipboard: its atoms (none of them NONE when it works), the text
    // we own it with, and the events that came while a paste waited.
    xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, paste_property_ = 0;
    bool has_clipboard_ = false;
    // Empty whenever we do not hold the clipboard as far as we know; answer refuses requests then.
    std::optional<std::string> owned_;
    // The server time of the last key or button event: ownership and
    // requests name the event that caused them.
    xcb_timestamp_t last_time_ = XCB_CURRENT_TIME;
    // Events owned by this window, to be freed with std::free by the drain that handles them or by
    // the destructor.
    std::deque<xcb_generic_event_t*> deferred_;
};

// Costs a round trip to the server. A broken connection gives no reply either and counts as a
// vanished window.
bool XWindow::alive() {
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), &error);
    std::free(error);
    const bool there = g != nullptr;
    std::free(g);
    if (!there) gone_ = true;
    return there;
}

// Also cleans up after an open that failed halfway, so each part is freed only if it was made. The
// context is released from the thread first, because GLX puts off destroying one that is still
// current.
XWindow::~XWindow() {
    for (xcb_generic_event_t* e : deferred_) std::free(e);
    if (!display_) return;
    if (context_) {
        glXMakeCurrent(display_, None, nullptr);
        glXDestroyContext(display_, context_);
    }
    for (::Cursor cursor : cursors_)
        if (cursor) XFreeCursor(display_, cursor);
    // Closing the connection destroys the window and frees the colormap.
    XCloseDisplay(display_);
}

kwo::Status XWindow::open(uint32_t parent, const WindowOptions& options) {
    // A connection of our own, to the display named by the environment, so that closing it does
    // not touch the host's.
    display_ = XOpenDisplay(nullptr);
    if (!display_) return kwo::fail("could not open the X display");
    c_ = XGetXCBConnection(display_);
    // Events are read through xcb; Xlib keeps only its replies.
    XSetEventQueueOwner(display_, XCBOwnsEventQueue);
    screen_ = XDefaultScreen(display_);
    if (xcb_connection_has_error(c_)) return kwo::fail("the X connection failed");

    // The parent's geometry: its depth, and whether it exists at all.
    xcb_generic_error_t* error = nullptr;
    // A parent that is already gone is reported here as a plain failure, before anything is
    // created under it.
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, parent), &error);
    if (!geometry) {
        std::free(error);
        return kwo::fail("the parent window 0x%X does not exist", parent);
    }
    const uint8_t depth = geometry->depth;
    std::free(geometry);

    xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // Steps to the root of the default screen; xcb offers the screens only as a list to walk.
    for (int i = 0; i < screen_ && roots.rem; ++i) xcb_screen_next(&roots);
    const xcb_screen_t* screen = roots.data;

    // The scale: the host's, else Xft.dpi, else the screen's size.
    ScaleSources sources;
    sources.host = options.host_scale;
    sources.screen_width_px = screen->width_in_pixels;
    sources.screen_width_mm = screen->width_in_millimeters;
    // The resources are read only if the host named no scale. A missing reply leaves the scale at
    // 1.0, while a reply without an Xft.dpi line falls through to the screen's size. The length
    // limit counts units of four bytes, so 1 << 16 allows 256 KiB.
    if (!sources.host) {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16),
            nullptr);
        if (!p) {
            sources.resources_read = false;
        } else {
            const int len = xcb_get_property_value_length(p);
            sources.xft_dpi = xft_dpi({static_cast<const char*>(xcb_get_property_value(p)), size_t(len)});
            std::free(p);
        }
    }
    scale_ = native_scale(sources);
    physical_ = window::physical_size(options.logical, scale_);

    // A double-buffered RGBA8 configuration whose visual has the parent's
    // depth, so that the host and screenshots see the window.
    // clang-format off
    const int attributes[] = {
        GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
        GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_DOUBLEBUFFER, True,
        GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, None};
    // clang-format on
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display_, screen_, attributes, &count);
    xcb_visualid_t visual = 0;
    // Takes the first match in the order GLX returns, which puts its preferred configurations
    // first. For a parent of depth 24 a configuration with a 32-bit visual is passed over. The
    // loop ends through its condition, not a break, so that each visual info is freed.
    for (int i = 0; i < count && !config_; ++i) {
        if (XVisualInfo* info = glXGetVisualFromFBConfig(display_, configs[i])) {
            if (info->depth == depth) {
                config_ = configs[i];
                visual = xcb_visualid_t(info->visualid);
            }
            XFree(info);
        }
    }
    // Frees only the array; the configuration kept in config_ stays valid.
    if (configs) XFree(configs);
    if (!config_) return kwo::fail("%s", NO_GL_CONTEXT);

    // The chosen visual may differ from the parent's even at equal depth, and X refuses a window
    // whose colormap belongs to another visual. So the window gets its own.
    colormap_ = xcb_generate_id(c_);
    if (auto s =
            check(c_, xcb_create_colormap_checked(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, parent, visual),
                  "creating the colormap");
        !s)
        return s;
    window_ = xcb_generate_id(c_);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
    // The values must stand in the order of the mask's bits, lowest first: background, border,
    // event mask, colormap. Reordering them, or adding a bit without its value in the right place,
    // would give the server wrong settings.
    const uint32_t values[] = {
        0x17191D, 0,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
            XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
        colormap_};
    if (auto s = check(c_,
                       xcb_create_window_checked(c_, depth, window_, parent, 0, 0, uint16_t(physical_.width),
                                                 uint16_t(physical_.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                                 visual, mask, values),
                       "creating the editor window");
        !s) {
        // The id was never bound to a window, so it must not be used as one.
        window_ = 0;
        return s;
    }
    if (auto s = check(c_, xcb_map_window_checked(c_, window_), "mapping the editor window"); !s) return s;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(std::strlen(WINDOW_TITLE)), WINDOW_TITLE);
    wm_protocols_ = intern(c_, "WM_PROTOCOLS");
    wm_delete_ = intern(c_, "WM_DELETE_WINDOW");
    // Asks for a close request as a client message, which handle turns into the end of the loop,
    // instead of having the connection cut.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, wm_protocols_, XCB_ATOM_ATOM, 32, 1, &wm_delete_);
    clipboard_ = intern(c_, "CLIPBOARD");
    utf8_ = intern(c_, "UTF8_STRING");
    targets_ = intern(c_, "TARGETS");
    incr_ = intern(c_, "INCR");
    paste_property_ = intern(c_, "KWO_EMULATOR_PASTE");
    // One missing atom switches off both copy and paste, which test this flag first.
    has_clipboard_ = clipboard_ && utf8_ && targets_ && incr_ && paste_property_;
    if (!has_clipboard_) KWO_ERROR(LOG_TARGET, "the clipboard is not available: the editor runs without it");
    xcb_flush(c_);
    // Comes last because it needs the configuration chosen above and an existing window to make
    // current.
    return create_context();
}

// Asks for a 3.2 core profile where the extension is offered and otherwise takes what
// glXCreateNewContext gives. The context stays current on this thread until the destructor, so the
// handler can use GL from its construction to its end.
kwo::Status XWindow::create_context() {
    const char* extensions = glXQueryExtensionsString(display_, screen_);
    using CreateContext = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
    auto create = reinterpret_cast<CreateContext>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    // The extension string has the say: glXGetProcAddress may return a non-null pointer for a
    // function the display does not support.
    if (create && has_extension(extensions, "GLX_ARB_create_context_profile")) {
        const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                  3,
                                  GLX_CONTEXT_MINOR_VERSION_ARB,
                                  2,
                                  GLX_CONTEXT_PROFILE_MASK_ARB,
                                  GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                  None};
        context_ = create(display_, config_, nullptr, True, attributes);
    }
    if (!context_) context_ = glXCreateNewContext(display_, config_, GLX_RGBA_TYPE, nullptr, True);
    if (!context_ || !glXMakeCurrent(display_, window_, context_)) return kwo::fail("%s", NO_GL_CONTEXT);
    // A blocking swap would break the frame pacing.
    if (has_extension(extensions, "GLX_EXT_swap_control")) {
        if (auto f = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(
                glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT"))))
            f(display_, window_, 0);
    } else if (has_extension(extensions, "GLX_MESA_swap_control")) {
        if (auto f = reinterpret_cast<PFNGLXSWAPINTERVALMESAPROC>(
                glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA"))))
            f(0);
    }
    return {};
}

// The handler is not told here: its Resized event follows from the server's ConfigureNotify. The
// new size is stored at once, so that asking for it again before that event sends nothing.
void XWindow::resize(Size physical) {
    physical = {std::clamp<uint32_t>(physical.width, 1, MAX_SIDE),
                std::clamp<uint32_t>(physical.height, 1, MAX_SIDE)};
    if (physical == physical_) return;
    const uint32_t values[] = {physical.width, physical.height};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    // xcb buffers requests, and reading events does not send them. Without the flush the request
    // could sit in the buffer until something else writes.
    xcb_flush(c_);
    physical_ = physical;
}

void XWindow::set_cursor(Cursor cursor) {
    if (cursor_ == cursor) return;
    cursor_ = cursor;
    // Indexed by the Cursor value, so the order must follow that enum, and cursors_ needs one slot
    // for each shape.
    static constexpr unsigned SHAPES[] = {XC_left_ptr, XC_bottom_right_corner, XC_xterm};
    ::Cursor& made = cursors_[size_t(cursor)];
    if (!made) made = XCreateFontCursor(display_, SHAPES[size_t(cursor)]);
    const uint32_t value = uint32_t(made);
    xcb_change_window_attributes(c_, window_, XCB_CW_CURSOR, &value);
    xcb_flush(c_);
}

// A text over the limit is dropped whole and leaves the clipboard as it was. The text is kept here
// and handed over only when another client asks for it, through answer.
void XWindow::copy(std::string text) {
    if (!has_clipboard_) return;
    if (text.size() > CLIPBOARD_MAX) {
        KWO_DEBUG(LOG_TARGET, "a copy of %zu bytes is more than the clipboard takes", text.size());
        return;
    }
    owned_ = std::move(text);
    xcb_set_selection_owner(c_, window_, clipboard_, last_time_);
    // Taking a selection has no reply, and the server ignores a request older than the last change
    // of owner. Asking who owns it now is the way to find out; if it is not us, the text is let
    // go.
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    if (!r || r->owner != window_) owned_.reset();
    std::free(r);
}

void XWindow::answer(const xcb_selection_request_event_t& e) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e.time;
    n.requestor = e.requestor;
    n.selection = e.selection;
    n.target = e.target;
    // Stays so for any other selection or target, or when we own no text. A notice goes out even
    // then, so that the requestor does not wait for an answer that never comes.
    n.property = XCB_NONE;  // refused
    // Old clients name no property: the target's name is then the one.
    const xcb_atom_t property = e.property != XCB_NONE ? e.property : e.target;
    if (owned_ && e.selection == clipboard_) {
        // TARGETS asks what we can deliver. The list must match the branches here: a new format
        // needs an entry in it as well as a branch.
        if (e.target == targets_) {
            const xcb_atom_t offered[] = {targets_, utf8_};
            // The property is written before the notice is sent, since the requestor reads it as
            // soon as the notice arrives.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, property, XCB_ATOM_ATOM, 32, 2, offered);
            n.property = property;
        } else if (e.target == utf8_) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, property, utf8_, 8,
                                uint32_t(owned_->size()), owned_->data());
            n.property = property;
        }
    }
    // A requestor that has gone answers with an error event, logged by the
    // drain.
    xcb_send_event(c_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
}

// Blocks the window thread for at most about PASTE_WAIT, so no frame is drawn meanwhile. Gives
// none if the owner refuses, stays silent or holds something take_pasted does not accept.
std::optional<std::string> XWindow::paste() {
    if (!has_clipboard_) return std::nullopt;
    // Our own text while we still own the clipboard (the server knows; the
    // event telling that another client took it over may still be on its
    // way).
    if (owned_) {
        xcb_get_selection_owner_reply_t* r =
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
        const bool ours = r && r->owner == window_;
        std::free(r);
        if (ours) return pasted_text(*owned_);
    }
    // Removes whatever an earlier paste may have left in the property.
    xcb_delete_property(c_, window_, paste_property_);
    xcb_convert_selection(c_, window_, clipboard_, utf8_, paste_property_, last_time_);
    xcb_flush(c_);
    // The owner's answer within the wait; whatever else comes meanwhile is
    // kept for the loop's next drain, in order.
    const auto deadline = std::chrono::steady_clock::now() + PASTE_WAIT;
    for (;;) {
        // Looks at xcb's queue before sleeping: an event already read from the socket would not
        // wake the poll.
        xcb_generic_event_t* e = xcb_poll_for_event(c_);
        if (!e) {
            if (xcb_connection_has_error(c_)) return std::nullopt;
            // Rounded up, so 0.3 ms left waits 1 ms. Rounding down would give 0 and end the wait
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                KWO_DEBUG(LOG_TARGET, "the clipboard's owner did not answer within %lld ms",
                          static_cast<long long>(PASTE_WAIT.count()));
                return std::nullopt;
            }
            pollfd p{fd(), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
            continue;
        }
        // The top bit marks an event sent by another client, as a selection's answer normally is.
        // Without the mask it would not compare equal.
        if ((e->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
            const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
            if (n->requestor == window_ && n->selection == clipboard_) {
                const bool refused = n->property == XCB_NONE;
                std::free(e);
                if (refused) return std::nullopt;
                return take_pasted();
            }
        }
        // Appended behind events still waiting from before, which keeps the order of arrival when
        // a handler pastes in the middle of a drain. Ownership passes to deferred_.
        deferred_.push_back(e);
    }
}

std::optional<std::string> XWindow::take_pasted() {
    // One byte more than the most we take tells a text that is too long.
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 1, window_, paste_property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         uint32_t(CLIPBOARD_MAX / 4 + 1)),
        nullptr);
    if (!p) return std::nullopt;
    std::optional<std::string> text;
    const size_t length = size_t(xcb_get_property_value_length(p));
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(p));
    if (p->type == incr_ || length > CLIPBOARD_MAX || p->bytes_after > 0) {
        // A transfer in pieces is for texts far longer than we take.
        KWO_DEBUG(LOG_TARGET, "the clipboard holds more than %zu bytes", CLIPBOARD_MAX);
    } else if (p->format == 8 && p->type == utf8_) {
        text = pasted_text({bytes, length});
    } else if (p->format == 8 && p->type == XCB_ATOM_STRING) {
        // Latin-1: each byte is its code point.
        std::string utf8;
        // The cast keeps a byte such as 0xE9 from being sign-extended into a huge code point. It
        // becomes the two bytes C3 A9, so the text can grow past the limit, which pasted_text
        // applies again.
        for (size_t i = 0; i < length; ++i) append_utf8(utf8, uint8_t(bytes[i]));
        text = pasted_text(utf8);
    }
    std::free(p);
    return text;
}

// With read false only events xcb already holds are taken; with read true the socket is read too.
// Events set aside by a paste go first in both cases, and those added while this loop runs are
// picked up in the same call.
kwo::Status XWindow::drain(EditorEventLoop& loop, bool read) {
    for (;;) {
        xcb_generic_event_t* e = nullptr;
        if (!deferred_.empty()) {
            e = deferred_.front();
            deferred_.pop_front();
        } else {
            e = read ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_);
        }
        if (!e) break;
        handle(loop, e);
        // The event lives only until here, so handle must not keep a pointer into it.
        std::free(e);
    }
    // Checked after the loop, so that events received before the connection broke are still
    // handled.
    if (xcb_connection_has_error(c_)) return kwo::fail("the X connection broke");
    return {};
}

void XWindow::key(Handler& handler, const xcb_key_press_event_t& e, bool down) {
    // Kept for copy and paste, which are usually called from within the event sent below and pass
    // this time to the server.
    last_time_ = e.time;
    // Xlib's keyboard mapping turns the key code and state into a keysym.
    XKeyEvent xk{};
    xk.type = down ? KeyPress : KeyRelease;
    xk.display = display_;
    xk.window = e.event;
    xk.root = e.root;
    xk.keycode = e.detail;
    xk.state = e.state;
    xk.time = e.time;
    char buffer[32];
    KeySym sym = NoSymbol;
    // Applies the state, so that Shift with the a key gives the keysym for A. The text put into
    // buffer is not used, as it is Latin-1; the UTF-8 text is built from the keysym instead.
    XLookupString(&xk, buffer, sizeof buffer, &sym, nullptr);
    Key k;
    k.keysym = uint32_t(sym);
    k.down = down;
    k.modifiers = {(e.state & XCB_MOD_MASK_SHIFT) != 0, (e.state & XCB_MOD_MASK_CONTROL) != 0,
                   (e.state & XCB_MOD_MASK_1) != 0, (e.state & XCB_MOD_MASK_4) != 0};
    // Only a press types, and not with Control or Alt held, so that shortcuts put no letters into
    // a text field. The keysym is passed on in all cases.
    if (down && !k.modifiers.control && !k.modifiers.alt)
        if (auto cp = keysym_char(sym)) append_utf8(k.text, *cp);
    handler.event(k);
}

void XWindow::handle(EditorEventLoop& loop, xcb_generic_event_t* event) {
    Handler& h = loop.handler();
    // The mask drops the bit that marks an event sent by another client, so such events are
    // handled like the server's own.
    switch (event->response_type & 0x7F) {
        case XCB_MOTION_NOTIFY: {
            auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            h.event(PointerMoved{float(e->event_x), float(e->event_y)});
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            // Press and release share one layout, so a single type serves both. The same holds for
            // the two key events.
            auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
            last_time_ = e->time;
            const bool down = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
            // The server's time is in milliseconds.
            const auto button = [&](uint8_t b) {
                // Turned into seconds: 12500 becomes 12.5.
                return Button{b, down, PointerMoved{float(e->event_x), float(e->event_y)}, e->time / 1000.0};
            };
            // X counts left, middle and right as 1, 2 and 3, while the handler gets 0 for left, 1
            // for right and 2 for middle. Hence the crossed numbers.
            switch (e->detail) {
                case 1:
                    h.event(button(0));
                    break;
                case 2:
                    h.event(button(2));
                    break;
                case 3:
                    h.event(button(1));
                    break;
                // The wheel's notches come as presses of buttons 4 to 7.
                case 4:
                    // Each notch also brings a release, which is skipped so that the notch counts
                    // once.
                    if (down) h.event(Wheel{0, 1});
                    break;
                case 5:
                    if (down) h.event(Wheel{0, -1});
                    break;
                case 6:
                    if (down) h.event(Wheel{-1, 0});
                    break;
                case 7:
                    if (down) h.event(Wheel{1, 0});
                    break;
                default:
                    break;
            }
            break;
        }
        case XCB_ENTER_NOTIFY: {
            auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(event);
            h.event(PointerEntered{});
            // The pointer may come to rest where it entered, with no motion event to follow, so
            // the position is sent right away.
            h.event(PointerMoved{float(e->event_x), float(e->event_y)});
            break;
        }
        case XCB_LEAVE_NOTIFY:
            h.event(PointerLeft{});
            break;
        case XCB_KEY_PRESS:
            key(h, *reinterpret_cast<xcb_key_press_event_t*>(event), true);
            break;
        case XCB_KEY_RELEASE:
            key(h, *reinterpret_cast<xcb_key_press_event_t*>(event), false);
            break;
        case XCB_CONFIGURE_NOTIFY: {
            auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (e->window != window_) break;
            // The server's size is taken over whoever changed it, the host or our own resize. At
            // scale 1.5 a physical 600 by 450 is reported as a logical 400 by 300. A move of the
            // window arrives here as well and repeats the present size.
            const Size physical{e->width, e->height};
            if (physical.width == 0 || physical.height == 0) break;
            physical_ = physical;
            h.event(Resized{logical_size(physical, scale_), physical, scale_});
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            // The host destroyed its window and ours with it.
            auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
            // The loop may be told of the end more than once, from here and from an error on the
            // window; WillClose still goes out once.
            if (e->window == window_) {
                gone_ = true;
                loop.window_closed();
            }
            break;
        }
        case 0: {
            // An error of a request nobody checked (Xlib's and GL's among
            // them): logged; one on our window means the window is gone.
            auto* e = reinterpret_cast<xcb_generic_error_t*>(event);
            KWO_DEBUG(LOG_TARGET, "X error %d on resource 0x%X", e->error_code, e->resource_id);
            // Errors on other resources, such as the window of a requestor that has left, are only
            // logged and do not end the editor.
            if (e->resource_id == window_ && (e->error_code == XCB_WINDOW || e->error_code == XCB_DRAWABLE)) {
                gone_ = true;
                loop.window_closed();
            }
            break;
        }
        case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            break;
        case XCB_SELECTION_CLEAR: {
            // Another client owns the clipboard now.
            auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            if (e->selection == clipboard_) owned_.reset();
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
            // The message type alone does not tell: WM_PROTOCOLS carries other protocols too, and
            // the first data word names the one meant.
            if (e->type == wm_protocols_ && e->format == 32 && e->data.data32[0] == wm_delete_)
                loop.window_closed();
            break;
        }
        default:
            break;
    }
}

// Asks the server whether the window still exists before each frame: the
// GL driver's own requests on a vanished window would reach Xlib's error
// handler, which ends the process. A window destroyed between this check and
// the frame's drawing is the one case left.
class FrameGuard final : public Handler {
  public:
    FrameGuard(XWindow& window, Handler& inner) : window_(window), inner_(inner) {}
    void frame() override {
        // When the window is gone the frame is skipped, and the close request makes the loop send
        // WillClose and return in the same pass.
        if (window_.alive())
            inner_.frame();
        else
            window_.request_close();
    }
    void event(const Event& event) override { inner_.event(event); }

  private:
    XWindow& window_;
    Handler& inner_;
};

}  // namespace

// Reads the resource text line by line, as in "Xft.dpi:\t144". The name must start the line and
// match exactly. A line whose value is no number is passed over and the search goes on; the first
// number found is returned without a range check, which native_scale makes.
std::optional<double> xft_dpi(std::string_view resources) {
    constexpr std::string_view NAME = "Xft.dpi:";
    size_t at = 0;
    while (at < resources.size()) {
        size_t end = resources.find('\n', at);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(at, end - at);
        if (line.starts_with(NAME)) {
            // strtod needs a terminating null, which a view into the property does not have. It
            // skips the blanks before the number itself.
            const std::string value(line.substr(NAME.size()));
            char* stop = nullptr;
            const double dpi = std::strtod(value.c_str(), &stop);
            if (stop != value.c_str()) return dpi;
        }
        // A last line without a newline puts this past the end of the text, which ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

// Runs on the window thread from start to finish. A failure before the report returns without
// calling it, and the caller then reports that there is no window. On such an early return the
// handler is still destroyed before the window, being declared after it.
kwo::Status run_window(uint32_t parent, const WindowOptions& options, Build& build,
                       std::unique_ptr<EditorParentHandle> parent_handle,
                       const std::function<void(std::optional<uint32_t>)>& report) {
    auto window = std::make_unique<XWindow>();
    if (auto s = window->open(parent, options); !s) return s;
    kwo::Result<std::unique_ptr<Handler>> handler = build(*window);
    if (!handler) return kwo::Status(std::unexpected(handler.error()));
    // A parent destroyed during the start took the window with it.
    if (!window->alive()) return kwo::fail("the editor window vanished while it opened");
    (*handler)->event(Resized{options.logical, window->physical_size(), window->scale()});
    // Releases the opener, which may close the handle from now on, even before the loop has
    // started; the loop then finds the flag in its first pass.
    report(window->id());
    kwo::Status result;
    {
        // The guard sits between loop and handler, so each frame goes through its check while
        // events pass straight on.
        FrameGuard guard(*window, **handler);
        EditorEventLoop loop(*window, guard, parent_handle.get(), steady_clock(), system_poll());
        window->set_loop(&loop);
        result = loop.run();
        // The loop dies with this block, and the handler may still ask for a close while it is
        // being destroyed.
        window->set_loop(nullptr);
    }
    // Teardown: the handler (the editor and its GL objects, with the context
    // still current), then the X connection, then the parent handle.
    handler->reset();
    window.reset();
    parent_handle.reset();
    return result;
}

}  // namespace kwo_plugin::window::x11
