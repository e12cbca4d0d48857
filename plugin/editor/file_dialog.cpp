/*
 * Runs each file dialog as one asynchronous D-Bus exchange on a thread of its own, and hands web
 * addresses to a child process. PortalDialogs::open packs its arguments into an Ask and starts
 * run_dialog, which subscribes to the Response signal, sends the call and turns the bus until a
 * callback marks the Run as done. The result goes into a Cell shared by the thread and the
 * PortalPending that the editor polls, so either may go first. XdgOpener keeps the pids it started
 * and collects them later.
 */
#include "plugin/editor/file_dialog.h"

#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "kwo/log.h"
#include "kwo/strfmt.h"

// POSIX leaves this declaration to the program; posix_spawnp gets it so that xdg-open runs with
// this process's environment.
extern char** environ;

namespace kwo_plugin::editor {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* FILE_CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* REQUEST_PREFIX = "/org/freedesktop/portal/desktop/request/";
// How long one look at the bus waits.
constexpr uint64_t TURN_USEC = 100'000;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The answer a dialog thread hands to the editor.
struct Cell {
    std::mutex lock;
    // Two levels of none: an empty outer optional means the dialog is still open, an engaged one
    // around an empty DialogAnswer means it ended with nothing chosen.
    std::optional<DialogAnswer> answer;
};

class PortalPending : public PendingDialog {
  public:
    explicit PortalPending(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    // Hands out a copy and leaves the cell as it is, so a later poll gives the same answer. The
    // thread holds the lock just for its store, so the editor does not wait for the dialog here.
    std::optional<DialogAnswer> poll() override {
        std::lock_guard g(cell_->lock);
        return cell_->answer;
    }

  private:
    std::shared_ptr<Cell> cell_;
};

struct Ask {
    std::string title, filter_name;
    std::vector<std::string> extensions;
    bool several = false;
    // Sent as handle_token and also the end of the predicted request path; both must be the same
    // string for the prediction to hold.
    std::string token;
};

// Frees an sd-bus object at the end of a scope.
struct BusRef {
    sd_bus* bus = nullptr;
    ~BusRef() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};
struct SlotRef {
    sd_bus_slot* slot = nullptr;
    ~SlotRef() { sd_bus_slot_unref(slot); }
};
struct MessageRef {
    sd_bus_message* m = nullptr;
    ~MessageRef() { sd_bus_message_unref(m); }
};

// What one dialog's thread follows.
struct Run {
    std::string request_path;  // the path the Response signal comes on
    bool replied = false;      // OpenFile answered
    // Ends run_dialog's loop; set by a Response for this request, readable or not, and by an error
    // reply.
    bool done = false;
    std::optional<std::string> failure;  // the warning's text
    DialogAnswer answer;
};

void warn_no_service(const std::string& why) {
    KWO_WARN(LOG_TARGET, "no file dialog service: %s", why.c_str());
}

// Prefers the D-Bus error's message and falls back to its name, as the message may be null.
// Without a set error, r is read as an errno value of either sign.
std::string error_text(int r, const sd_bus_error* e) {
    if (e && sd_bus_error_is_set(e)) return e->message ? e->message : e->name;
    return std::strerror(r < 0 ? -r : r);
}

// The "uris" of a Response's results.
int read_response(sd_bus_message* m, Run& run) {
    uint32_t response = 2;
    int r = sd_bus_message_read(m, "u", &response);
    if (r < 0) return r;
    std::vector<std::filesystem::path> paths;
    bool have_uris = false;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering gives a value above 0 for each entry and 0 at the end of the array, so r is below 0
    // after the loop only for a message that could not be read.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // The type is tested first: a "uris" entry of another type is skipped below instead of
        // failing the whole answer.
        if (std::string_view(key) == "uris" && sd_bus_message_verify_type(m, 'v', "as") > 0) {
            if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
            char** uris = nullptr;
            if ((r = sd_bus_message_read_strv(m, &uris)) < 0) return r;
            have_uris = true;
            // The strings and their array belong to the caller, so each is freed even when its
            // address is refused. An empty list may leave the pointer null, hence the first test.
            for (char** u = uris; u && *u; ++u) {
                if (auto p = path_from_uri(*u))
                    paths.push_back(std::move(*p));
                else
                    KWO_INFO(LOG_TARGET, "the file dialog answered an address that is not a local file");
                std::free(*u);
            }
            std::free(uris);
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        // Leaving an entry fails while part of it is unread, which is why the values of other keys
        // are skipped above.
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    run.done = true;
    // Two chosen addresses of which one is local give an answer with one path; if none is local
    // the answer stays empty, as after a cancel.
    if (response == 0 && have_uris && !paths.empty()) run.answer = std::move(paths);
    return 0;
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
    Run& run = *static_cast<Run*>(data);
    if (run.done ||
        std::string_view(sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "") != run.request_path)
        return 0;
    // An unreadable body ends the dialog as nothing chosen; otherwise the loop would go on turning
    // for an answer that has already come.
    if (read_response(m, run) < 0) {
        run.done = true;
        run.answer.reset();
    }
    return 0;
}

// An error reply ends the dialog at once. A normal reply only names the request; the user's choice
// comes separately, by the signal.
int on_reply(sd_bus_message* m, void* data, sd_bus_error*) {
    Run& run = *static_cast<Run*>(data);
    run.replied = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        run.failure = error_text(0, e);
        run.done = true;
        return 0;
    }
    const char* handle = nullptr;
    // If the handle cannot be read, the predicted path stays in force.
    if (sd_bus_message_read(m, "o", &handle) >= 0 && handle) run.request_path = handle;
    return 0;
}

// Writes one filter of type (sa(us)): the name "SysEx" with the extension "syx" becomes ("SysEx",
// [(0, "*.syx")]). On an error the containers stay open, so the caller has to give up the message.
int append_filter(sd_bus_message* m, const Ask& ask) {
    int r = sd_bus_message_open_container(m, 'r', "sa(us)");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "s", ask.filter_name.c_str())) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "(us)")) < 0) return r;
    for (const std::string& glob : glob_patterns(ask.extensions))
        if ((r = sd_bus_message_append(m, "(us)", 0u, glob.c_str())) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// OpenFile(parent "", title, options).
int build_call(sd_bus* bus, const Ask& ask, sd_bus_message** out) {
    int r = sd_bus_message_new_method_call(bus, out, PORTAL, PORTAL_PATH, FILE_CHOOSER, "OpenFile");
    if (r < 0) return r;
    // The caller's MessageRef already holds the message through out, so it is released even when a
    // later step fails. Containers are closed in the reverse of the order they were opened.
    sd_bus_message* m = *out;
    if ((r = sd_bus_message_append(m, "ss", "", ask.title.c_str())) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
    if ((r = sd_bus_message_append(m, "{sv}", "handle_token", "s", ask.token.c_str())) < 0) return r;
    if ((r = sd_bus_message_append(m, "{sv}", "multiple", "b", int(ask.several))) < 0) return r;
    // filters: a(sa(us)) with the one filter; current_filter: (sa(us)).
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", "filters")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'v', "a(sa(us))")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "(sa(us))")) < 0) return r;
    if ((r = append_filter(m, ask)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", "current_filter")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'v', "(sa(us))")) < 0) return r;
    // Written by the same helper as the list entry above, so the preselected filter equals the one
    // in the list.
    if ((r = append_filter(m, ask)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// Asks the portal to close the request at `path`, without waiting.
void close_request(sd_bus* bus, const std::string& path) {
    MessageRef m;
    if (sd_bus_message_new_method_call(bus, &m.m, PORTAL, path.c_str(), REQUEST, "Close") < 0) return;
    // No reply is wanted, since run_dialog returns after this and no longer processes the bus.
    sd_bus_message_set_expect_reply(m.m, 0);
    sd_bus_send(bus, m.m, nullptr);
    // Sending may only queue the message; the flush writes it out before the connection goes.
    sd_bus_flush(bus);
}

// One dialog, on its own thread: nothing chosen unless the portal answers
// with response 0 and at least one local file.
DialogAnswer run_dialog(const Ask& ask, const std::atomic<bool>& cancel) {
    BusRef bus;
    int r = sd_bus_open_user(&bus.bus);
    if (r < 0) {
        warn_no_service(kwo::strfmt("no session bus (%s)", std::strerror(-r)));
        bus.bus = nullptr;
        return std::nullopt;
    }
    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(bus.bus, &unique)) < 0 || !unique) {
        warn_no_service(kwo::strfmt("no session bus (%s)", std::strerror(r < 0 ? -r : EINVAL)));
        return std::nullopt;
    }
    // The request path the portal will use: the unique name without its
    // ':' and with '.' as '_', then the token.
    std::string sender(unique[0] == ':' ? unique + 1 : unique);
    // With the unique name ":1.42" and the token "kwo100_1" the path ends in
    // "request/1_42/kwo100_1".
    for (char& c : sender)
        if (c == '.') c = '_';
    // Declared after the bus and before the slots: the slots' callbacks hold a pointer to run, so
    // they must be released before it, and the connection last.
    Run run;
    run.request_path = REQUEST_PREFIX + sender + "/" + ask.token;
    // Subscribed before the call, so that an answer that comes at once is
    // not missed; the path is checked in the callback (a portal that
    // answers another handle moves it there).
    SlotRef signal;
    r = sd_bus_match_signal(bus.bus, &signal.slot, nullptr, nullptr, REQUEST, "Response", on_response, &run);
    if (r < 0) {
        warn_no_service(std::strerror(-r));
        return std::nullopt;
    }
    MessageRef call;
    if ((r = build_call(bus.bus, ask, &call.m)) < 0) {
        warn_no_service(std::strerror(-r));
        return std::nullopt;
    }
    SlotRef reply;
    // A timeout of 0 selects sd-bus's default limit. It bounds the method reply, not the time the
    // user takes to choose; when it expires, on_reply gets an error.
    if ((r = sd_bus_call_async(bus.bus, &reply.slot, call.m, on_reply, &run, 0)) < 0) {
        warn_no_service(std::strerror(-r));
        return std::nullopt;
    }
    while (!run.done) {
        // Looked at on each turn, so a cancel is noticed after at most about one wait of
        // TURN_USEC.
        if (cancel.load()) {
            if (run.replied) close_request(bus.bus, run.request_path);
            return std::nullopt;
        }
        // The callbacks run in here, on this thread, so run needs no lock. A result above 0 means
        // that more may be queued, so the queue is drained before the wait.
        r = sd_bus_process(bus.bus, nullptr);
        if (r > 0) continue;
        if (r < 0) {
            warn_no_service(kwo::strfmt("the session bus failed (%s)", std::strerror(-r)));
            return std::nullopt;
        }
        r = sd_bus_wait(bus.bus, TURN_USEC);
        // An interrupting signal makes an ordinary turn, not a bus failure.
        if (r < 0 && r != -EINTR) {
            warn_no_service(kwo::strfmt("the session bus failed (%s)", std::strerror(-r)));
            return std::nullopt;
        }
    }
    if (run.failure) {
        warn_no_service(*run.failure);
        return std::nullopt;
    }
    return std::move(run.answer);
}

class PortalDialogs : public DialogService {
  public:
    ~PortalDialogs() override {
        std::vector<Job> jobs;
        {
            std::lock_guard g(lock_);
            jobs = std::move(jobs_);
        }
        // All flags are set before the first join so that the waits overlap: three open dialogs
        // end after about one turn of 100 ms, not three.
        for (Job& j : jobs) j.cancel->store(true);
        for (Job& j : jobs)
            if (j.thread.joinable()) j.thread.join();
    }

    std::unique_ptr<PendingDialog> open(std::string title, std::string filter_name,
                                        std::vector<std::string> extensions, bool several) override {
        // Shared with the thread, so the returned PendingDialog may be dropped while the dialog is
        // open, or outlive the service.
        auto cell = std::make_shared<Cell>();
        Ask ask{std::move(title), std::move(filter_name), std::move(extensions), several,
                kwo::strfmt("kwo%u_%llu", unsigned(getpid()), static_cast<unsigned long long>(++count_))};
        std::lock_guard g(lock_);
        reap();
        Job job;
        // The flags sit behind shared pointers because an atomic cannot be moved, while a Job is
        // moved into and within the vector.
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        job.finished = std::make_shared<std::atomic<bool>>(false);
        try {
            job.thread =
                std::thread([ask = std::move(ask), cell, cancel = job.cancel, finished = job.finished] {
                    DialogAnswer answer = run_dialog(ask, *cancel);
                    {
                        std::lock_guard g(cell->lock);
                        // Storing an empty DialogAnswer still engages the outer optional, so a
                        // cancelled dialog is reported as finished.
                        cell->answer = std::move(answer);
                    }
                    // Set last, after the answer is stored, so that the join in reap has little
                    // more than the thread's exit to wait for.
                    finished->store(true);
                });
        } catch (const std::system_error& e) {
            warn_no_service(kwo::strfmt("the dialog's thread did not start (%s)", e.what()));
            std::lock_guard c(cell->lock);
            // Without a thread nobody else would fill the cell, and the editor would poll for
            // ever. The job is not listed, as there is nothing to join.
            cell->answer = DialogAnswer{};
            return std::make_unique<PortalPending>(cell);
        }
        jobs_.push_back(std::move(job));
        return std::make_unique<PortalPending>(cell);
    }

  private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel, finished;
    };
    // Joins the threads that have finished (under the lock).
    void reap() {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->finished->load()) {
                // Erasing a Job whose thread is still joinable would terminate the program, so the
                // join comes first.
                it->thread.join();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex lock_;
    std::vector<Job> jobs_;
    uint64_t count_ = 0;
};

class XdgOpener : public UrlOpener {
  public:
    ~XdgOpener() override {
        // A child still running after the limit is left alone, neither killed nor waited for any
        // longer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (reap() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!children_.empty()) KWO_INFO(LOG_TARGET, "xdg-open was still running when the editor closed");
    }

    void open(const std::string& url) override {
        reap();
        char program[] = "xdg-open";
        std::string arg = url;
        char* argv[] = {program, arg.data(), nullptr};
        pid_t pid = 0;
        // Returns the error number itself instead of setting errno, which is why r is what gets
        // printed.
        const int r = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
        if (r != 0) {
            KWO_WARN(LOG_TARGET, "could not start xdg-open: %s", std::strerror(r));
            return;
        }
        children_.push_back(pid);
    }

  private:
    // Reaps exited children; returns how many still run.
    size_t reap() {
        for (auto it = children_.begin(); it != children_.end();) {
            int status = 0;
            // WNOHANG gives 0 for a child that still runs, and it stays listed. ECHILD means the
            // pid can no longer be waited for, for instance because other code in the process
            // collected it; keeping it would make the destructor use up its full limit.
            const pid_t r = waitpid(*it, &status, WNOHANG);
            if (r == *it || (r < 0 && errno == ECHILD))
                it = children_.erase(it);
            else
                ++it;
        }
        return children_.size();
    }

    std::vector<pid_t> children_;
};

class Finished : public PendingDialog {
  public:
    explicit Finished(DialogAnswer answer) : answer_(std::move(answer)) {}
    // The outer optional is engaged even around an empty answer, so the dialog counts as finished
    // from the first poll.
    std::optional<DialogAnswer> poll() override { return answer_; }

  private:
    DialogAnswer answer_;
};

}  // namespace

std::unique_ptr<PendingDialog> finished_dialog(DialogAnswer answer) {
    return std::make_unique<Finished>(std::move(answer));
}

std::optional<std::filesystem::path> path_from_uri(std::string_view uri) {
    constexpr std::string_view SCHEME = "file://";
    if (uri.size() < SCHEME.size()) return std::nullopt;
    for (size_t i = 0; i < SCHEME.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != SCHEME[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(SCHEME.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    // A query or fragment is not part of a file's path.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string bytes;
    bytes.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            bytes.push_back(rest[i]);
            continue;
        }
        // Both digits must lie inside the string: in "/a%4" i is 2 and the size 4, so it is
        // refused; "/a%41" has size 5 and passes.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex_digit(rest[i + 1]), lo = hex_digit(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = char(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        bytes.push_back(c);
        // Steps over the two digits, so an escape is decoded once: "%2541" gives "%41", not "A".
        i += 2;
    }
    // Escaped NULs were refused above; this catches a raw one, at which C calls would cut the path
    // short.
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(bytes));
}

std::vector<std::string> glob_patterns(const std::vector<std::string>& extensions) {
    std::vector<std::string> out;
    // Extensions are expected without their dot: "syx" gives "*.syx", but ".syx" would give
    // "*..syx".
    for (const std::string& e : extensions) out.push_back("*." + e);
    return out;
}

std::unique_ptr<DialogService> portal_dialogs() { return std::make_unique<PortalDialogs>(); }

std::unique_ptr<UrlOpener> xdg_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace kwo_plugin::editor
