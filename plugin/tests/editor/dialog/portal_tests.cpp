// The file dialogs through the desktop portal: a private dbus-daemon and a
// fake FileChooser written with sd-bus here, answering when the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kwo/log.h"
#include "plugin/editor.h"
#include "plugin/editor/file_dialog.h"
#include "plugin/tests/support.h"

// POSIX leaves the declaration of this variable to the program; the spawn below passes it on so
// that the daemon gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace kwo_plugin;
namespace fs = std::filesystem;

// ---- URIs ----

TEST(PortalUri, FileUrisBecomeBytePaths) {
    struct Case {
        const char* uri;
        // Empty when the URI has to be refused.
        std::optional<std::string> path;
    };
    // A percent escape stands for one raw byte, its hex digits in either case: "%FF%fe" gives the
    // bytes FF FE, which are not valid UTF-8 and still have to come through unchanged. Refused are
    // a host other than localhost, another scheme, a missing path, a query, an escape cut short or
    // without hex digits, and %00, since a path cannot hold a NUL byte.
    const Case cases[] = {
        {"file:///home/u/a.syx", "/home/u/a.syx"},
        {"file:///home/u/a%20b%23.syx", "/home/u/a b#.syx"},
        {"FILE://localhost/x/y.p00", "/x/y.p00"},
        {"file:///x/%FF%fe.p00", "/x/\xFF\xFE.p00"},
        {"file:///x/caf%C3%A9", "/x/caf\xC3\xA9"},
        {"file://host/x", std::nullopt},
        {"file:/x", std::nullopt},
        {"http:///x", std::nullopt},
        {"file:///x/%00y", std::nullopt},
        {"file:///x/%4", std::nullopt},
        {"file:///x/%G0", std::nullopt},
        {"file:///x?y", std::nullopt},
        {"file://", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto p = editor::path_from_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(p) << c.uri;
            // Compares the native strings, because comparing two fs::path objects goes element by
            // element and would let a doubled slash pass.
            EXPECT_EQ(p->native(), *c.path) << c.uri;
        } else {
            EXPECT_FALSE(p) << c.uri;
        }
    }
}

// ---- a private session bus ----

class Daemon {
  public:
    explicit Daemon(const fs::path& dir) {
        socket_ = dir / "bus";
        const fs::path config = dir / "bus.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon is started to read it.
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path=" << socket_.native()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string arg = "--config-file=" + config.native();
        char program[] = "dbus-daemon";
        // Keeps the daemon in the spawned process itself, so that pid_ is the process the
        // destructor has to signal and reap.
        char nofork[] = "--nofork";
        char nopid[] = "--nopidfile";
        // argv takes pointers to non-const char, hence the arrays above and this writable copy.
        std::string a = arg;
        char* argv[] = {program, a.data(), nofork, nopid, nullptr};
        // Its complaints about the file limit of a container go nowhere.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Searches the PATH for the program. A failure comes back as the return value and leaves
        // pid_ without a usable value, so it is set to 0 below, which up() and the destructor take
        // as "no daemon".
        const int r = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            pid_ = 0;
            return;
        }
        // Up once a connection is taken (the socket's file exists from its
        // bind, before the daemon listens).
        for (int i = 0; i < 500 && !connects(); ++i) std::this_thread::sleep_for(10ms);
    }
    bool connects() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        // The address is zeroed and the copy leaves out the last byte of sun_path, so the path
        // stays NUL-terminated.
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
        // Fails while the socket file is missing and also while it is bound but not yet listened
        // on; only a listening daemon makes this true. Each try uses a new socket, closed again at
        // once.
        const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return ok;
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the daemon after asking it to end. A child left over here would also upset the
            // opener test at the end, which expects this process to have no children at all.
            waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return pid_ > 0 && connects(); }
    std::string address() const { return "unix:path=" + socket_.native(); }

  private:
    fs::path socket_;
    pid_t pid_ = 0;
};

// ---- the fake portal ----

struct Filter {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> patterns;
    bool operator==(const Filter&) const = default;
};

struct Call {
    std::string parent, title, token, handle;
    bool multiple = false;
    std::vector<Filter> filters;
    // Stays empty when the call came without a current_filter option.
    std::optional<Filter> current;
};

// Reads one filter of the type (sa(us)) at the message's read position and leaves the position
// just behind it, so that open_file can call it for each array element as well as for the single
// current_filter. Returns a negative errno on failure.
int read_filter(sd_bus_message* m, Filter& f) {
    int r = sd_bus_message_enter_container(m, 'r', "sa(us)");
    if (r < 0) return r;
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    // The strings sd-bus hands out belong to the message, so they are copied here rather than kept
    // as pointers.
    f.name = name;
    if ((r = sd_bus_message_enter_container(m, 'a', "(us)")) < 0) return r;
    uint32_t kind = 0;
    const char* pattern = nullptr;
    while ((r = sd_bus_message_read(m, "(us)", &kind, &pattern)) > 0) f.patterns.emplace_back(kind, pattern);
    if (r < 0) return r;
    // Leaves the array, then the struct. sd-bus refuses to leave a container with unread contents,
    // so the reads above have to reach its end first.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A portal on its own thread and its own bus connection. Only that thread touches the connection
// once it runs; the test talks to it through calls_, closed_ and answers_, all under lock_, and
// through the two atomic flags.
class FakePortal {
  public:
    explicit FakePortal(std::string address) : address_(std::move(address)) {
        // Started in the body and not in the initialiser list, because run() uses the flags, the
        // lock and the lists, which are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { run(); });
        // Waits at most 5 s. If the setup in run() fails, ready_ stays false and start_portal
        // reports it.
        for (int i = 0; i < 500 && !ready_.load(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~FakePortal() {
        // run() looks at the flag on each pass and waits at most 10 ms between passes, so the join
        // is short.
        stop_.store(true);
        thread_.join();
    }
    bool ready() const { return ready_.load(); }

    // The calls so far.
    std::vector<Call> calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    std::vector<std::string> closed() {
        std::lock_guard g(lock_);
        return closed_;
    }
    // Waits until `n` calls have come.
    bool wait_calls(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (calls().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The request of call `index` answers.
    void answer(size_t index, uint32_t response, std::vector<std::string> uris) {
        std::lock_guard g(lock_);
        // Only queues the answer; the bus thread sends it on its next pass. Call wait_calls(index
        // + 1) first, since at() throws for a call that has not come yet.
        answers_.push_back({calls_.at(index).handle, response, std::move(uris)});
    }

  private:
    struct Answer {
        std::string handle;
        uint32_t response;
        std::vector<std::string> uris;
    };

    static int open_file(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakePortal*>(data);
        Call call;
        const char* parent = nullptr;
        const char* title = nullptr;
        int r = sd_bus_message_read(m, "ss", &parent, &title);
        if (r < 0) return r;
        call.parent = parent;
        call.title = title;
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
        // Goes through the options one dictionary entry at a time; entering returns 0 when the
        // array has no more entries. Each branch has to consume the whole variant, or leaving the
        // entry at the bottom of the loop fails.
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
            const std::string k = key;
            if (k == "handle_token") {
                const char* token = nullptr;
                if ((r = sd_bus_message_read(m, "v", "s", &token)) < 0) return r;
                call.token = token;
            } else if (k == "multiple") {
                // sd-bus stores a boolean as an int, so reading into a bool would write past it.
                int b = 0;
                if ((r = sd_bus_message_read(m, "v", "b", &b)) < 0) return r;
                call.multiple = b != 0;
            } else if (k == "filters") {
                if ((r = sd_bus_message_enter_container(m, 'v', "a(sa(us))")) < 0) return r;
                if ((r = sd_bus_message_enter_container(m, 'a', "(sa(us))")) < 0) return r;
                // With false the question is about the end of the current container, here the
                // array of filters, and not of the whole message.
                while (sd_bus_message_at_end(m, false) == 0) {
                    Filter f;
                    if ((r = read_filter(m, f)) < 0) return r;
                    call.filters.push_back(f);
                }
                if ((r = sd_bus_message_exit_container(m)) < 0) return r;
                if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            } else if (k == "current_filter") {
                if ((r = sd_bus_message_enter_container(m, 'v', "(sa(us))")) < 0) return r;
                Filter f;
                if ((r = read_filter(m, f)) < 0) return r;
                call.current = f;
                if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
                return r;
            }
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        // The portal's rule for request paths: the caller's unique name without its colon, dots
        // turned into underscores, then the token. A sender ":1.42" with the token "t" gives
        // ".../request/1_42/t".
        std::string sender = sd_bus_message_get_sender(m) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        call.handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + call.token;
        // The request object exists before the reply goes out, so a Close sent as soon as the
        // caller has the handle finds it. No slot is kept, which ties the object's life to the bus
        // connection.
        sd_bus_add_object_vtable(sd_bus_message_get_bus(m), nullptr, call.handle.c_str(),
                                 "org.freedesktop.portal.Request", REQUEST_VTABLE, self);
        {
            std::lock_guard g(self->lock_);
            // Recorded before the reply is sent, so wait_calls can return while the caller is
            // still waiting for its handle.
            self->calls_.push_back(call);
        }
        return sd_bus_reply_method_return(m, "o", call.handle.c_str());
    }
    static int close(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakePortal*>(data);
        {
            std::lock_guard g(self->lock_);
            // All request objects share this handler; the object path tells which one was closed,
            // and it equals the handle of the matching Call.
            self->closed_.push_back(sd_bus_message_get_path(m));
        }
        return sd_bus_reply_method_return(m, "");
    }
    static constexpr sd_bus_vtable CHOOSER_VTABLE[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable REQUEST_VTABLE[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Close", "", "", close, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // Builds the signal body "ua{sv}": the response code, then one dictionary entry "uris" holding
    // a variant with an array of strings. The three closes undo the opens from the inside out:
    // variant, entry, array.
    void emit(sd_bus* bus, const Answer& a) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(bus, &m, a.handle.c_str(), "org.freedesktop.portal.Request",
                                      "Response") < 0)
            return;
        sd_bus_message_append(m, "u", a.response);
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "uris");
        sd_bus_message_open_container(m, 'v', "as");
        std::vector<char*> list;
        for (const std::string& u : a.uris) list.push_back(const_cast<char*>(u.c_str()));
        // The list ends with a null pointer, as append_strv expects. With no URIs it holds just
        // that, which gives an empty array. The strings stay owned by the answer.
        list.push_back(nullptr);
        sd_bus_message_append_strv(m, list.data());
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
    }

    void run() {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return;
        sd_bus_set_address(bus, address_.c_str());
        sd_bus_set_bus_client(bus, 1);
        // The chooser object is added before the name is requested, and ready_ is set after both,
        // so a test that has seen ready() can call the portal at once.
        if (sd_bus_start(bus) < 0 ||
            sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.FileChooser", CHOOSER_VTABLE, this) < 0 ||
            sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
            sd_bus_flush_close_unref(bus);
            return;
        }
        ready_.store(true);
        while (!stop_.load()) {
            std::deque<Answer> out;
            {
                std::lock_guard g(lock_);
                // Takes the whole queue under the lock and sends it without, so a test calling
                // answer() is not held up by the bus.
                out.swap(answers_);
            }
            for (const Answer& a : out) emit(bus, a);
            // A positive result means something was handled and more may be waiting, so the loop
            // goes round again without sleeping. The wait is limited to 10 ms because a queued
            // answer or the stop flag does not wake the bus.
            if (sd_bus_process(bus, nullptr) > 0) continue;
            sd_bus_wait(bus, 10'000);
        }
        // Sends what is still queued before the connection closes.
        sd_bus_flush_close_unref(bus);
    }

    std::string address_;
    std::thread thread_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::mutex lock_;
    std::vector<Call> calls_;
    std::vector<std::string> closed_;
    std::deque<Answer> answers_;
};

// Warnings logged under the editor's target.
struct Warnings {
    Warnings() {
        // The sink holds a pointer to this object, so the destructor has to take it out again. The
        // lock is there because messages may be logged from a thread other than the test's. The
        // target is compared as text, not by address.
        kwo::log::set_sink([this](kwo::log::Level level, const char* target, const std::string& message) {
            if (level != kwo::log::Level::Warn || std::string_view(target) != editor::LOG_TARGET) return;
            std::lock_guard g(lock);
            lines.push_back(message);
        });
    }
    ~Warnings() { kwo::log::set_sink({}); }
    std::vector<std::string> get() {
        std::lock_guard g(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// Sets an environment variable for the test's life.
struct EnvVar {
    // Without a value the variable is removed for the object's life. The name is kept as a bare
    // pointer and has to outlive the object, as a literal does; the old value is copied, because
    // setenv may invalidate what getenv returned.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// The answer of `pending` once it comes (at most 5 s).
std::optional<editor::DialogAnswer> await(editor::PendingDialog& pending) {
    // There are two levels of "empty": poll() gives nothing while the dialog is open, and an
    // answer that is itself empty once it ended with nothing chosen. The tests therefore check
    // `answer` and then `*answer`.
    for (int i = 0; i < 500; ++i) {
        if (auto a = pending.poll()) return a;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping or failing here keeps the test body from running, so the bodies can rely on the
        // daemon and the address.
        if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
        daemon.emplace(dir.path());
        ASSERT_TRUE(daemon->up());
        bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", daemon->address());
    }
    // Not part of SetUp, because one test needs a bus with no portal on it.
    void start_portal() {
        portal.emplace(daemon->address());
        ASSERT_TRUE(portal->ready());
    }

    // The order matters, as members are destroyed from the last to the first: the portal leaves
    // the bus while the daemon still runs, the environment is restored, the daemon ends, and the
    // directory with its socket goes last.
    plugin_test::TempDir dir;
    std::optional<Daemon> daemon;
    std::optional<EnvVar> bus_env;
    std::optional<FakePortal> portal;
};

TEST_F(Portal, TheCallsCarryTitleMultipleFlagAndFilters) {
    start_portal();
    auto service = editor::portal_dialogs();
    auto syx = service->open("Load a SysEx patch file", "SysEx (.syx)", {"syx", "SYX"}, false);
    // Waiting before the second open fixes the order, so that calls[0] is the SysEx dialog.
    ASSERT_TRUE(portal->wait_calls(1));
    auto p00 = service->open("Load Q-Forma patches (select several to load a whole project)",
                             "Q-Forma patch (.p00)", {"p00", "P00"}, true);
    ASSERT_TRUE(portal->wait_calls(2));
    const auto calls = portal->calls();
    const Filter syx_filter{"SysEx (.syx)", {{0, "*.syx"}, {0, "*.SYX"}}};
    EXPECT_EQ(calls[0].parent, "");
    EXPECT_EQ(calls[0].title, "Load a SysEx patch file");
    EXPECT_FALSE(calls[0].multiple);
    EXPECT_EQ(calls[0].filters, std::vector<Filter>{syx_filter});
    EXPECT_EQ(calls[0].current, syx_filter);
    EXPECT_EQ(calls[1].title, "Load Q-Forma patches (select several to load a whole project)");
    EXPECT_TRUE(calls[1].multiple);
    EXPECT_EQ(calls[1].current, (Filter{"Q-Forma patch (.p00)", {{0, "*.p00"}, {0, "*.P00"}}}));
    EXPECT_FALSE(calls[0].token.empty());
    EXPECT_NE(calls[0].token, calls[1].token);
    // Neither request was answered, so both dialogs are still open.
    EXPECT_FALSE(syx->poll());
    EXPECT_FALSE(p00->poll());
}

TEST_F(Portal, ResponseZeroGivesTheBytePathsAndOtherResponsesNothing) {
    start_portal();
    auto service = editor::portal_dialogs();
    auto chosen = service->open("t", "f", {"p00"}, true);
    ASSERT_TRUE(portal->wait_calls(1));
    // Three URIs go in and two paths come out: the https one names no file and is dropped, while
    // the escaped space and the bytes that are not UTF-8 are kept.
    portal->answer(0, 0, {"file:///tmp/a%20b/001.p00", "file:///tmp/%FF%FE.p00", "https://example.org/x"});
    const auto answer = await(*chosen);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    ASSERT_EQ((*answer)->size(), 2u);
    EXPECT_EQ((**answer)[0].native(), "/tmp/a b/001.p00");
    EXPECT_EQ((**answer)[1].native(), "/tmp/\xFF\xFE.p00");

    auto cancelled = service->open("t", "f", {"syx"}, false);
    ASSERT_TRUE(portal->wait_calls(2));
    // Index 1, since the portal's list of calls keeps growing through the test.
    portal->answer(1, 1, {});
    const auto nothing = await(*cancelled);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(portal->closed().empty());
}

TEST_F(Portal, NoPortalOrNoBusGivesNothingChosenAndTheWarning) {
    Warnings warnings;
    {
        // The bus is up here, but nobody owns the portal's name.
        auto service = editor::portal_dialogs();
        auto pending = service->open("t", "f", {"zip"}, false);
        const auto answer = await(*pending);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
    }
    {
        // Now the bus itself is missing: the address names a socket that does not exist, and
        // without the runtime directory the user's real bus can't be found that way either. Both
        // variables return to their former values at the end of the block.
        EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").native());
        EnvVar no_runtime("XDG_RUNTIME_DIR", std::nullopt);
        auto service = editor::portal_dialogs();
        auto pending = service->open("t", "f", {"zip"}, false);
        const auto answer = await(*pending);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(*answer);
    }
    const auto lines = warnings.get();
    // One warning for each of the two blocks.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("no file dialog service: ")) << line;
}

TEST_F(Portal, DroppingTheServiceClosesTheOpenRequest) {
    start_portal();
    auto service = editor::portal_dialogs();
    auto pending = service->open("t", "f", {"syx"}, false);
    ASSERT_TRUE(portal->wait_calls(1));
    // The portal records a call before it replies, so this gives the reply with the handle time to
    // reach the service.
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    service.reset();
    // Nobody answers the dialog, so a destructor waiting for the user would hang here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The Close reaches the portal on its own thread, so it is waited for, at most 2 s.
    for (int i = 0; i < 200 && portal->closed().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(portal->closed(), std::vector<std::string>{portal->calls()[0].handle});
    // The pending dialog outlives its service and has its answer, nothing chosen, at the first
    // poll.
    const auto answer = pending->poll();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST_F(Portal, TheEditorsFramesGoOnWhileADialogIsOpen) {
    start_portal();
    auto clock = std::make_shared<native_ui::ManualClock>();
    auto ctx = ui::Context::headless(clock);
    auto service = editor::portal_dialogs();
    editor::DialogSlot slot;
    slot.put(service->open("t", "f", {"syx"}, false));
    ASSERT_TRUE(portal->wait_calls(1));
    std::optional<std::vector<fs::path>> taken;
    auto frame = [&] {
        ctx->run_frame({}, [&](ui::Ui& ui) {
            if (auto p = slot.poll(ui)) taken = std::move(p);
        });
        clock->advance(15ms);
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        frame();
        // While a dialog is pending a repaint is asked for within 100 ms, so the answer gets
        // noticed without any input from the user.
        EXPECT_EQ(ctx->repaint_after(), std::optional<native_ui::Instant>(100ms));
    }
    // Measured on the real clock, not the manual one the frames run on: 20 frames with an open
    // dialog must not block.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(slot.pending());
    portal->answer(0, 0, {"file:///x/a.syx"});
    // Stops at the first frame that yields the paths; the slot is empty from then on.
    for (int i = 0; i < 500 && !taken; ++i) {
        frame();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, std::vector<fs::path>{"/x/a.syx"});
    EXPECT_FALSE(slot.pending());
}

// The browser hand-over: xdg-open found on the PATH, the address its one
// argument (no shell reads it), the child reaped.
TEST(XdgOpener, StartsXdgOpenWithTheAddressAsItsOneArgument) {
    plugin_test::TempDir dir;
    const fs::path script = dir.path() / "xdg-open";
    // Writes the number of arguments and the first one on a line each. The temporary stream is
    // closed at the end of the statement, which matters because Linux refuses to run a file still
    // open for writing.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (dir.path() / "args").native()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // The test's directory comes first, so this script is found ahead of an installed xdg-open.
    EnvVar path("PATH",
                dir.path().native() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    // Would show a shell at work: the space would split the argument, and $(touch x) would create
    // a file "x" in the current directory, which is checked for below.
    const std::string url = "https://example.org/a b;$(touch x)'\"";
    {
        auto opener = editor::xdg_opener();
        // The opener is gone at the end of this block, and the checks below need the script to
        // have finished by then.
        opener->open(url);
    }
    std::ifstream in(dir.path() / "args");
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
    // With no children at all waitpid gives -1; a child still running would give 0 and an unreaped
    // one its pid.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child is left unreaped";
}

}  // namespace
