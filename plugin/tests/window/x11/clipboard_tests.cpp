// The editor window's clipboard over X selections, against another client of
// the test's X server: a copy is handed out as UTF8_STRING, a paste takes
// the owner's answer within 100 ms, and what came meanwhile is not lost.
#include <GL/gl.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/tests/window/x11/x11_fixture.h"
#include "plugin/window.h"

namespace {

using namespace kwo_plugin::window;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using x11_test::Host;

// A handler that runs the test's jobs on the window thread in its frames and
// logs the events it is handed, both in one log.
struct Jobs {
    std::mutex lock;
    std::vector<std::function<void(Window&)>> pending;
    std::vector<std::string> log;
    void note(std::string line) {
        std::lock_guard guard(lock);
        log.push_back(std::move(line));
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(lock);
        return log;
    }
    template <class T>
    std::future<T> run(std::function<T(Window&)> job) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> result = promise->get_future();
        std::lock_guard guard(lock);
        pending.push_back([promise, job = std::move(job)](Window& w) {
            if constexpr (std::is_void_v<T>) {
                job(w);
                promise->set_value();
            } else {
                promise->set_value(job(w));
            }
        });
        return result;
    }
};

struct Runner : Handler {
    Window& window;
    Jobs& jobs;
    Runner(Window& w, Jobs& j) : window(w), jobs(j) {}
    void frame() override {
        glClear(GL_COLOR_BUFFER_BIT);
        window.swap_buffers();
        std::vector<std::function<void(Window&)>> now;
        {
            std::lock_guard guard(jobs.lock);
            now.swap(jobs.pending);
        }
        for (auto& job : now) job(window);
    }
    void event(const Event& e) override {
        if (const auto* b = std::get_if<Button>(&e)) jobs.note(b->down ? "button down" : "button up");
    }
};

// Another client: a window of its own, the atoms, and the clipboard's side
// of it.
struct Client {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t window = 0;
    xcb_atom_t clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), targets = atom("TARGETS"),
               property = atom("TEST_PROPERTY");
    Client() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
        xcb_flush(c);
    }
    ~Client() { xcb_disconnect(c); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // The next event of `type` within `wait`, freed by the caller.
    xcb_generic_event_t* next(uint8_t type, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                if ((e->response_type & 0x7F) == type) return e;
                std::free(e);
            }
            std::this_thread::sleep_for(1ms);
        }
        return nullptr;
    }
    struct Answer {
        xcb_atom_t type;
        std::string bytes;
    };
    // The clipboard converted to `target`: the property's type and bytes,
    // none when refused.
    std::optional<Answer> request(xcb_atom_t target) {
        xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(c);
        xcb_generic_event_t* e = next(XCB_SELECTION_NOTIFY, 2000ms);
        if (!e) return std::nullopt;
        const xcb_atom_t got = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
        std::free(e);
        if (got == XCB_NONE) return std::nullopt;
        auto* p = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, got, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr);
        if (!p) return std::nullopt;
        Answer a{p->type, std::string(static_cast<const char*>(xcb_get_property_value(p)),
                                      size_t(xcb_get_property_value_length(p)))};
        std::free(p);
        return a;
    }
    void own() {
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
};

// A clipboard owner on a thread of its own. With `bytes` it answers each
// request as UTF8_STRING; without, it never answers and instead sends the
// requestor's window a button press, as input arriving during the wait.
class Owner {
  public:
    explicit Owner(std::optional<std::string> bytes) : bytes_(std::move(bytes)) {
        client_.own();
        thread_ = std::thread([this] { serve(); });
    }
    ~Owner() {
        stop_ = true;
        thread_.join();
    }
    int requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            xcb_generic_event_t* e = client_.next(XCB_SELECTION_REQUEST, 20ms);
            if (!e) continue;
            const auto r = *reinterpret_cast<xcb_selection_request_event_t*>(e);
            std::free(e);
            ++requests_;
            if (!bytes_) {
                xcb_button_press_event_t press{};
                press.response_type = XCB_BUTTON_PRESS;
                press.detail = 1;
                press.event = r.requestor;
                xcb_send_event(client_.c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&press));
                xcb_flush(client_.c);
                continue;
            }
            xcb_selection_notify_event_t n{};
            n.response_type = XCB_SELECTION_NOTIFY;
            n.requestor = r.requestor;
            n.selection = r.selection;
            n.target = r.target;
            n.time = r.time;
            n.property = r.target == client_.utf8 ? r.property : xcb_atom_t(XCB_NONE);
            if (n.property != XCB_NONE)
                xcb_change_property(client_.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, client_.utf8, 8,
                                    uint32_t(bytes_->size()), bytes_->data());
            xcb_send_event(client_.c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
            xcb_flush(client_.c);
        }
    }
    Client client_;
    std::optional<std::string> bytes_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class Clipboard : public x11_test::ServerTest {
  protected:
    void SetUp() override {
        x11_test::ServerTest::SetUp();
        handle = EditorWindow::open_parented(host.parent, {}, [this](Window& w) {
            return kwo::Result<std::unique_ptr<Handler>>(std::make_unique<Runner>(w, jobs));
        });
        ASSERT_TRUE(handle.window_id());
    }
    void TearDown() override { handle.close(); }
    void copy(std::string text) {
        auto done = jobs.run<void>([text](Window& w) { w.copy(text); });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    }
    // A paste on the window thread: its text and how long it took.
    std::pair<std::optional<std::string>, Clock::duration> paste() {
        auto result = jobs.run<std::pair<std::optional<std::string>, Clock::duration>>([this](Window& w) {
            const auto t0 = Clock::now();
            auto text = w.paste();
            const auto took = Clock::now() - t0;
            jobs.note("paste returned");
            return std::pair{text, took};
        });
        if (result.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the paste did not return";
            return {};
        }
        return result.get();
    }

    Host host;
    Jobs jobs;
    EditorWindowHandle handle;
};

TEST_F(Clipboard, ACopyIsHandedToOtherClientsAsUtf8) {
    Client other;
    EXPECT_FALSE(other.request(other.utf8)) << "nobody owns the clipboard yet";
    copy("Grand piano \xC3\xA9");
    const auto offered = other.request(other.targets);
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->type, XCB_ATOM_ATOM);
    std::vector<xcb_atom_t> atoms(offered->bytes.size() / 4);
    std::memcpy(atoms.data(), offered->bytes.data(), atoms.size() * 4);
    EXPECT_EQ(atoms, (std::vector<xcb_atom_t>{other.targets, other.utf8}));
    const auto text = other.request(other.utf8);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, other.utf8);
    EXPECT_EQ(text->bytes, "Grand piano \xC3\xA9");
    EXPECT_FALSE(other.request(XCB_ATOM_STRING)) << "only UTF8_STRING is offered";
    // The window's own paste takes its own text without asking the server.
    EXPECT_EQ(paste().first, "Grand piano \xC3\xA9");
}

TEST_F(Clipboard, APasteTakesTheOwnersTextAsAFieldTakesIt) {
    copy("mine");
    // Another client takes the clipboard over: the window's copy is no
    // longer what a paste gives.
    Owner owner("line one\r\nline\ttwo\xFF");
    const auto [text, took] = paste();
    EXPECT_EQ(text, "line one line two\xEF\xBF\xBD");
    EXPECT_EQ(owner.requests(), 1);
}

TEST_F(Clipboard, APasteWithoutAnOwnerOrAnswerGivesNothingAndKeepsTheInput) {
    EXPECT_EQ(paste().first, std::nullopt);
    {
        Owner silent(std::nullopt);
        const auto [text, took] = paste();
        EXPECT_EQ(text, std::nullopt);
        EXPECT_GE(took, PASTE_WAIT);
        EXPECT_LT(took, 2s);
        EXPECT_EQ(silent.requests(), 1);
    }
    // The button pressed during the wait reaches the handler after it.
    for (int i = 0; i < 200 && jobs.seen().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(jobs.seen(), (std::vector<std::string>{"paste returned", "paste returned", "button down"}));
}

}  // namespace
