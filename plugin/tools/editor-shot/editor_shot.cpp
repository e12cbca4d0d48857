// kwo-editor-shot (test tooling): a small host that opens the plug-in's
// editor in a top-level window of $DISPLAY and runs steps against it.
//
//   kwo-editor-shot [--vst3] [--state FILE] [--scale F] PLUGIN STEP...
//
// PLUGIN is the built .clap file or, with --vst3, the .vst3 bundle. One instance is created (FILE's bytes
// loaded as its state when given), activated at 48 kHz with 256-frame blocks
// and processed with silence at real-time pace on a thread of its own. The
// parent window sits at (64, 64) with the pointer outside it; the editor's
// resize requests resize the parent, then the editor. Steps:
//   wait:MS  shot:FILE  click:X,Y  dclick:X,Y  drag:X0,Y0,X1,Y1  scroll:X,Y,N
//   until:X,Y,RRGGBB,MS (frames until the pixel is near that colour)
//   seen:RRGGBB,MS (frames until a pixel of the window is near that colour:
//   the editor has drawn it)
//   requested:MS (until the host has honoured a resize request since the
//   last pointer step began)
//   gestures:N,MS (until the host has heard N gestures end, as many as
//   began)
//   like:FILE,MS (frames until the window's picture is within a golden's
//   tolerance of the PNG FILE; after MS the run goes on, and the shot that
//   follows shows what differs)
//   hold:X0,Y0,X1,Y1  host-size:W,H  size  close
// The other waiting steps exit 1 when what they wait for has not come after MS.
// hold is a drag whose button stays down (until the end of the run), so that
// a close can come in the middle of a gesture.
// Pointer steps are in the editor window's pixels, sent through the X server
// with xdotool, each followed by 100 ms. size waits (up to a minute) for
// the editor's window to take the parent's size, as it does at its next
// frame. Prints "open_ms N" once the editor is open, "request W H" for each
// resize request the host honours, "size W H" and "close_ms N" for those
// steps, and at the end the saved state as "state JSON", the parameter
// gestures the host heard of as "gestures begin B value V end E", and "ok".
#include "plugin/tools/editor-shot/editor_shot.h"

#include <dlfcn.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clap/entry.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "plugin/tests/support/png_compare.h"

extern char** environ;

namespace editor_shot {

void die(const std::string& message) {
    std::fprintf(stderr, "kwo-editor-shot: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace editor_shot

namespace {

using namespace editor_shot;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- the host ----

struct Host {
    clap_host_t clap{};
    clap_host_gui_t gui{};
    clap_host_params_t params{};
    Resizes* resizes = nullptr;
    std::atomic<bool> callback{false};

    explicit Host(Resizes* r) : resizes(r) {
        clap.clap_version = CLAP_VERSION;
        clap.host_data = this;
        clap.name = "kwo-editor-shot";
        clap.vendor = "KWO";
        clap.url = "";
        clap.version = "1";
        clap.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            Host& self = *static_cast<Host*>(h->host_data);
            if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &self.gui;
            if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &self.params;
            return nullptr;
        };
        clap.request_restart = [](const clap_host_t*) {};
        clap.request_process = [](const clap_host_t*) {};
        clap.request_callback = [](const clap_host_t* h) {
            static_cast<Host*>(h->host_data)->callback = true;
        };
        gui.resize_hints_changed = [](const clap_host_t*) {};
        gui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hh) {
            static_cast<Host*>(h->host_data)->resizes->request(w, hh);
            return true;
        };
        gui.request_show = [](const clap_host_t*) { return true; };
        gui.request_hide = [](const clap_host_t*) { return true; };
        gui.closed = [](const clap_host_t*, bool) {};
        params.rescan = [](const clap_host_t*, clap_param_rescan_flags) {};
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [](const clap_host_t*) {};
    }
};

// ---- the X side ----

struct X {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t parent = 0;

    X() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) die("cannot connect to $DISPLAY");
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The pointer starts outside the window.
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, 0, 0);
        xcb_flush(c);
    }
    ~X() { xcb_disconnect(c); }

    void make_parent(uint32_t w, uint32_t h) {
        parent = xcb_generate_id(c);
        const uint32_t values[] = {screen->black_pixel};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, parent, screen->root, 64, 64, uint16_t(w), uint16_t(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const char* title = "kwo-editor-shot";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, parent, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(std::strlen(title)), title);
        xcb_map_window(c, parent);
        sync();
    }
    void resize_parent(uint32_t w, uint32_t h) {
        const uint32_t values[] = {w, h};
        xcb_configure_window(c, parent, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    std::optional<xcb_window_t> child() {
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        if (!t) return std::nullopt;
        std::optional<xcb_window_t> out;
        if (xcb_query_tree_children_length(t) > 0) out = xcb_query_tree_children(t)[0];
        std::free(t);
        return out;
    }
    struct Rect {
        int16_t x, y;
        uint16_t w, h;
    };
    Rect rect_of(xcb_window_t window) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (!g) die("a window vanished");
        xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr);
        Rect r{t ? t->dst_x : int16_t(0), t ? t->dst_y : int16_t(0), g->width, g->height};
        std::free(g);
        std::free(t);
        return r;
    }

    // The rectangle (x, y, w, h) of the parent, relative to it, read from
    // the root window as R, G, B bytes.
    std::vector<uint8_t> rgb(int x, int y, uint16_t w, uint16_t h) {
        sync();
        const Rect r = rect_of(parent);
        xcb_get_image_reply_t* img = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(r.x + x), int16_t(r.y + y), w, h,
                          0xFFFFFFFF),
            nullptr);
        if (!img) die("cannot read the screen");
        const uint8_t* data = xcb_get_image_data(img);
        std::vector<uint8_t> out(size_t(w) * h * 3);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            // 24-bit TrueColor in 32-bit pixels: B, G, R, unused.
            out[i * 3] = data[i * 4 + 2];
            out[i * 3 + 1] = data[i * 4 + 1];
            out[i * 3 + 2] = data[i * 4];
        }
        std::free(img);
        return out;
    }
    static uint32_t colour(const uint8_t* rgb) { return uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]; }

    // Whether `got` is within 24 of `want` (0xRRGGBB) in every channel.
    static bool near(uint32_t got, uint32_t want) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > 24) return false;
        return true;
    }
    // Whether a pixel of the parent is near `want`.
    bool shows(uint32_t want) {
        const Rect r = rect_of(parent);
        const std::vector<uint8_t> all = rgb(0, 0, r.w, r.h);
        for (size_t i = 0; i < all.size(); i += 3)
            if (near(colour(&all[i]), want)) return true;
        return false;
    }

    // The colour (0xRRGGBB) of the parent's pixel (x, y).
    uint32_t pixel(int x, int y) { return colour(rgb(x, y, 1, 1).data()); }

    // What the parent shows.
    kwo_test::Png picture() {
        const Rect r = rect_of(parent);
        return {r.w, r.h, rgb(0, 0, r.w, r.h)};
    }

    // The parent's rectangle read from the root window, as a PNG.
    void shot(const std::string& file) {
        const Rect r = rect_of(parent);
        std::vector<uint8_t> bytes = rgb(0, 0, r.w, r.h);
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) die("cannot write " + file);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) die("cannot write " + file);
        png_init_io(png, f);
        png_set_IHDR(png, info, r.w, r.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint16_t y = 0; y < r.h; ++y) png_write_row(png, bytes.data() + size_t(y) * r.w * 3);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
};

void xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) die("cannot run xdotool");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("xdotool failed");
}

std::vector<double> numbers(const std::string& text, size_t count, const std::string& step) {
    std::vector<double> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        out.push_back(std::strtod(item.c_str(), &end));
        if (end == item.c_str() || *end) die("bad step " + step);
    }
    if (out.size() != count) die("bad step " + step);
    return out;
}

// ---- the plug-in ----

struct Plugin {
    void* library = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_state_t* state = nullptr;

    Plugin(const std::string& path, Host& host) {
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) die(std::string("cannot load ") + path + ": " + dlerror());
        entry = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
        if (!entry || !entry->init(path.c_str())) die("no clap_entry");
        auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (!factory || factory->get_plugin_count(factory) < 1) die("no plug-in in the factory");
        const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
        plugin = factory->create_plugin(factory, &host.clap, d->id);
        if (!plugin || !plugin->init(plugin)) die("the plug-in did not start");
        gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        if (!gui || !state) die("the plug-in has no gui or state");
    }
    void finish() {
        plugin->destroy(plugin);
        entry->deinit();
        dlclose(library);
    }

    void load_state(const std::string& bytes) {
        struct Reader {
            const std::string* bytes;
            size_t at = 0;
        } reader{&bytes};
        clap_istream_t in{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                              auto& r = *static_cast<Reader*>(s->ctx);
                              const size_t n = std::min<size_t>(size, r.bytes->size() - r.at);
                              std::memcpy(buffer, r.bytes->data() + r.at, n);
                              r.at += n;
                              return int64_t(n);
                          }};
        if (!state->load(plugin, &in)) die("the state was refused");
    }
    std::string save_state() {
        std::string out;
        clap_ostream_t s{&out, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                             static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer),
                                                                       size);
                             return int64_t(size);
                         }};
        if (!state->save(plugin, &s)) die("the state was not saved");
        return out;
    }
};

// Silence through `process` at real-time pace until told to stop.
class Audio {
  public:
    static constexpr uint32_t FRAMES = 256;
    Audio(const clap_plugin_t* plugin, Gestures& gestures) : plugin_(plugin), gestures_(gestures) {
        thread_ = std::thread([this] { run(); });
    }
    ~Audio() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        plugin_->start_processing(plugin_);
        std::vector<float> in_l(FRAMES), in_r(FRAMES), out_l(FRAMES), out_r(FRAMES);
        float* ins[2] = {in_l.data(), in_r.data()};
        float* outs[2] = {out_l.data(), out_r.data()};
        clap_audio_buffer_t in{ins, nullptr, 2, 0, 0}, out{outs, nullptr, 2, 0, 0};
        clap_input_events_t no_events{
            nullptr, [](const clap_input_events_t*) -> uint32_t { return 0; },
            [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; }};
        clap_output_events_t sink{&gestures_,
                                  [](const clap_output_events_t* out, const clap_event_header_t* e) {
                                      auto& g = *static_cast<Gestures*>(out->ctx);
                                      if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
                                      if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN) ++g.begin;
                                      if (e->type == CLAP_EVENT_PARAM_VALUE) ++g.value;
                                      if (e->type == CLAP_EVENT_PARAM_GESTURE_END) ++g.end;
                                      return true;
                                  }};
        auto next = Clock::now();
        int64_t steady = 0;
        while (!stop_) {
            clap_process_t p{};
            p.steady_time = steady;
            p.frames_count = FRAMES;
            p.audio_inputs = &in;
            p.audio_outputs = &out;
            p.audio_inputs_count = 1;
            p.audio_outputs_count = 1;
            p.in_events = &no_events;
            p.out_events = &sink;
            plugin_->process(plugin_, &p);
            steady += FRAMES;
            next += std::chrono::nanoseconds(int64_t(FRAMES) * 1'000'000'000 / 48'000);
            std::this_thread::sleep_until(next);
        }
        plugin_->stop_processing(plugin_);
    }
    const clap_plugin_t* plugin_;
    Gestures& gestures_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ClapSide final : public Side {
  public:
    explicit ClapSide(const std::string& path) : host_(&resizes), p_(path, host_) {}
    void start(const std::optional<std::string>& state) override {
        if (state) p_.load_state(*state);
        if (!p_.plugin->activate(p_.plugin, RATE, 1, BLOCK)) die("the plug-in did not activate");
        audio_ = std::make_unique<Audio>(p_.plugin, gestures);
        if (!p_.gui->create(p_.plugin, CLAP_WINDOW_API_X11, false)) die("no embedded X11 editor");
    }
    void set_scale(double factor) override { p_.gui->set_scale(p_.plugin, factor); }
    std::pair<uint32_t, uint32_t> size() override {
        uint32_t w = 0, h = 0;
        if (!p_.gui->get_size(p_.plugin, &w, &h)) die("no editor size");
        return {w, h};
    }
    void open(uint32_t parent) override {
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = parent;
        if (!p_.gui->set_parent(p_.plugin, &window)) die("the editor did not open");
        p_.gui->show(p_.plugin);
    }
    void set_size(uint32_t w, uint32_t h) override { p_.gui->set_size(p_.plugin, w, h); }
    void close() override { p_.gui->destroy(p_.plugin); }
    void pump() override {
        if (host_.callback.exchange(false)) p_.plugin->on_main_thread(p_.plugin);
    }
    std::string finish() override {
        audio_.reset();
        p_.plugin->deactivate(p_.plugin);
        std::string document = p_.save_state();
        p_.finish();
        return document;
    }

  private:
    Host host_;
    Plugin p_;
    std::unique_ptr<Audio> audio_;
};

}  // namespace

namespace editor_shot {

std::unique_ptr<Side> clap_side(const std::string& path) { return std::make_unique<ClapSide>(path); }

}  // namespace editor_shot

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path);
    std::stringstream bytes;
    bytes << f.rdbuf();
    return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> state_file;
    std::optional<double> scale;
    bool vst3 = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            state_file = argv[++i];
        } else if (a == "--scale" && i + 1 < argc) {
            scale = std::strtod(argv[++i], nullptr);
        } else if (a == "--vst3") {
            vst3 = true;
        } else if (a.starts_with("--")) {
            die("unknown option " + a);
        } else {
            break;
        }
    }
    if (i >= argc) die("usage: kwo-editor-shot [--vst3] [--state FILE] [--scale F] PLUGIN STEP...");
    const std::string path = argv[i++];
    std::vector<std::string> steps(argv + i, argv + argc);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::unique_ptr<Side> side = vst3 ? vst3_side(path) : clap_side(path);
    side->start(state_file ? std::optional(read_file(*state_file)) : std::nullopt);

    X x;
    const auto t0 = Clock::now();
    if (scale) side->set_scale(*scale);
    const auto [w, h] = side->size();
    x.make_parent(w, h);
    side->open(x.parent);
    std::printf("open_ms %.0f\n", ms_since(t0));
    bool open = true;

    // The host's main thread between steps: resize requests and callbacks.
    unsigned honoured = 0;  // resize requests
    const auto pump = [&](std::chrono::milliseconds for_) {
        const auto until = Clock::now() + for_;
        do {
            if (const auto r = side->resizes.take(); r && open) {
                std::printf("request %u %u\n", r->first, r->second);
                x.resize_parent(r->first, r->second);
                side->set_size(r->first, r->second);
                ++honoured;
            }
            side->pump();
            std::this_thread::sleep_for(2ms);
        } while (Clock::now() < until);
    };
    // Pumps until `done`, looking every 20 ms; dies with `what` after `ms`.
    const auto pump_until = [&](const std::function<bool()>& done, int ms, const std::string& what) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > until) die(what);
            pump(20ms);
        }
    };
    const auto at = [&](double ex, double ey) {
        const auto child = x.child();
        if (!child) die("the editor has no window");
        const X::Rect r = x.rect_of(*child);
        return std::vector<std::string>{std::to_string(int(std::lround(r.x + ex))),
                                        std::to_string(int(std::lround(r.y + ey)))};
    };
    const auto move = [&](double ex, double ey) {
        auto xy = at(ex, ey);
        xdotool({"mousemove", xy[0], xy[1]});
    };

    bool held = false;  // a hold step's button is still down
    unsigned honoured_before_pointer = 0;
    for (const std::string& step : steps) {
        const size_t colon = step.find(':');
        const std::string name = step.substr(0, colon),
                          arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (name == "click" || name == "dclick" || name == "drag" || name == "hold" || name == "scroll")
            honoured_before_pointer = honoured;
        if (name == "wait") {
            pump(std::chrono::milliseconds(std::atoi(arg.c_str())));
        } else if (name == "shot") {
            x.shot(arg);
        } else if (name == "until") {
            // until:X,Y,RRGGBB,MS: the pixel within 24 of that colour in
            // every channel, looked at every 100 ms.
            const size_t at = arg.find(',', arg.find(',') + 1);
            const auto v = numbers(arg.substr(0, at), 2, step);
            const size_t rest = arg.find(',', at + 1);
            if (at == std::string::npos || rest == std::string::npos) die("bad step " + step);
            const uint32_t want =
                uint32_t(std::strtoul(arg.substr(at + 1, rest - at - 1).c_str(), nullptr, 16));
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(std::atoi(arg.c_str() + rest + 1));
            while (!X::near(x.pixel(int(v[0]), int(v[1])), want)) {
                if (std::chrono::steady_clock::now() > until)
                    die("the pixel at " + arg.substr(0, at) + " did not turn " +
                        arg.substr(at + 1, rest - at - 1));
                pump(100ms);
            }
        } else if (name == "seen") {
            const size_t comma = arg.find(',');
            if (comma == std::string::npos) die("bad step " + step);
            const uint32_t want = uint32_t(std::strtoul(arg.substr(0, comma).c_str(), nullptr, 16));
            pump_until([&] { return x.shows(want); }, std::atoi(arg.c_str() + comma + 1),
                       "the window never showed " + arg.substr(0, comma));
        } else if (name == "like") {
            const size_t comma = arg.rfind(',');
            if (comma == std::string::npos) die("bad step " + step);
            const auto want = kwo_test::read_png(arg.substr(0, comma));
            if (!want) die("cannot read " + arg.substr(0, comma));
            const auto until = Clock::now() + std::chrono::milliseconds(std::atoi(arg.c_str() + comma + 1));
            while (!kwo_test::png_matches(x.picture(), *want) && Clock::now() < until) pump(100ms);
        } else if (name == "requested") {
            pump_until([&] { return honoured > honoured_before_pointer; }, std::atoi(arg.c_str()),
                       "no resize request came");
        } else if (name == "gestures") {
            const auto v = numbers(arg, 2, step);
            const Gestures& g = side->gestures;
            pump_until([&] { return g.end >= unsigned(v[0]) && g.begin == g.end; }, int(v[1]),
                       "the host did not hear " + arg.substr(0, arg.find(',')) + " gestures end");
        } else if (name == "click" || name == "dclick") {
            const auto v = numbers(arg, 2, step);
            move(v[0], v[1]);
            pump(30ms);
            if (name == "click")
                xdotool({"click", "1"});
            else
                xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
            pump(100ms);
        } else if (name == "drag" || name == "hold") {
            const auto v = numbers(arg, 4, step);
            move(v[0], v[1]);
            pump(30ms);
            xdotool({"mousedown", "1"});
            for (int k = 1; k <= 10; ++k) {
                pump(20ms);
                move(v[0] + (v[2] - v[0]) * k / 10, v[1] + (v[3] - v[1]) * k / 10);
            }
            pump(100ms);
            if (name == "drag")
                xdotool({"mouseup", "1"});
            else
                held = true;
            pump(100ms);
        } else if (name == "scroll") {
            const auto v = numbers(arg, 3, step);
            move(v[0], v[1]);
            pump(30ms);
            const int n = int(v[2]);
            if (n != 0)
                xdotool(
                    {"click", "--repeat", std::to_string(std::abs(n)), "--delay", "30", n > 0 ? "4" : "5"});
            pump(100ms);
        } else if (name == "host-size") {
            const auto v = numbers(arg, 2, step);
            x.resize_parent(uint32_t(v[0]), uint32_t(v[1]));
            side->set_size(uint32_t(v[0]), uint32_t(v[1]));
        } else if (name == "size") {
            // The child follows the parent's size at its next frame; one
            // that does not within a minute is printed as it is.
            const auto child = x.child();
            if (!child) die("the editor has no window");
            const auto until = Clock::now() + 60s;
            X::Rect r = x.rect_of(*child);
            for (X::Rect p = x.rect_of(x.parent); (r.w != p.w || r.h != p.h) && Clock::now() < until;
                 r = x.rect_of(*child), p = x.rect_of(x.parent))
                pump(20ms);
            std::printf("size %u %u\n", r.w, r.h);
        } else if (name == "close") {
            const auto t1 = Clock::now();
            side->close();
            std::printf("close_ms %.0f\n", ms_since(t1));
            open = false;
        } else {
            die("unknown step " + step);
        }
    }
    if (open) side->close();
    if (held) xdotool({"mouseup", "1"});
    std::string document = side->finish();
    for (char& ch : document)
        if (ch == '\n') ch = ' ';
    std::printf("state %s\n", document.c_str());
    std::printf("gestures begin %u value %u end %u\n", side->gestures.begin.load(),
                side->gestures.value.load(), side->gestures.end.load());
    std::printf("ok\n");
    return 0;
}
