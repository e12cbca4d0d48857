/*
 * Runs Windows programs under a wineserver started for one prefix, reads the windows they show,
 * and clicks and captures the screen. The constructor copies the programs into the prefix, starts
 * the server and then a keeper process, which is held open through a pair of pipes; the window
 * queries go over those pipes as text and come back through the parser as Window and Control
 * values. Other programs are started as separate processes whose ids are kept until they are
 * collected, so the destructor can end what is left, then the keeper, then the server. Clicking
 * and capturing need no session object, only the display named by the process's environment.
 */
#include "windows/setup/wine/wine_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace setup_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kLoader = "/usr/lib/wine/wine";

// Prefers the 64-bit server binary and falls back to the 32-bit name without checking that it
// exists; a missing file then shows up as a failed spawn.
std::string Server() {
    return fs::exists("/usr/lib/wine/wineserver64") ? "/usr/lib/wine/wineserver64" : "/usr/lib/wine/wineserver32";
}

// The process's environment with the session's settings and `extra`.
std::vector<std::string> Environment(const std::string& prefix, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> values = {{"WINEPREFIX", prefix},
                                                 {"WINEARCH", "win32"},
                                                 {"WINEDEBUG", "-all"},
                                                 {"WINEDLLOVERRIDES", "winealsa.drv=d"}};
    // Assigning over the defaults lets a caller replace even WINEDEBUG or WINEDLLOVERRIDES for one
    // program.
    for (const auto& [name, value] : extra) values[name] = value;
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited entries that the map sets are left out so that no name appears twice.
        // WINESERVER and WINELOADER from the caller's shell are dropped as well, since they could
        // direct the loader to another wine; they get through only when `extra` sets them.
        if (!values.count(name) && name != "WINESERVER" && name != "WINELOADER") out.push_back(entry);
    }
    for (const auto& [name, value] : values) out.push_back(name + "=" + value);
    return out;
}

// Spawns `argv` with `environment`, standard output into `out_fd` (or
// nowhere); the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out_fd = -1,
            int in_fd = -1, const std::string& folder = "") {
    // The pointers borrow the strings of `argv` and `environment`, which stay unchanged until the
    // spawn call returns. Both arrays must end in a null pointer.
    std::vector<char*> args, envs;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The folder change applies to the child alone; the test process keeps its own current folder.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    // A name without a slash, such as xdotool, is looked up in PATH. On failure the call may leave
    // the pid unspecified, so it is set back to -1.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envs.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls for the child's end and collects it. The status is checked before the deadline, so a limit
// of 0ms still asks at least once and serves as a test for "has it ended already".
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal is reported the way a shell does it: SIGTERM, signal 15, gives
        // 143.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // An error, such as a pid that was already collected, gives the same empty result as
        // running out of time.
        if (done < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// "\"TEXT\"" with its escapes, from `at`; `at` moves past it.
std::string Unquote(const std::string& line, size_t& at) {
    std::string out;
    if (at >= line.size() || line[at] != '"') return out;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        // A backslash followed by n becomes a line break; before any other character it is dropped
        // and that character is kept, so an escaped quote does not end the text.
        if (line[at] == '\\' && at + 1 < line.size()) {
            ++at;
            out += line[at] == 'n' ? '\n' : line[at];
        } else {
            out += line[at];
        }
    }
    ++at;
    return out;
}

// Numbers that can't be read stay 0: "10,20" gives x 10, y 20 and no size, and an empty text gives
// an all-zero rectangle.
Rect ParseRect(const std::string& text) {
    Rect r;
    std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
    return r;
}

// The "name=value" fields after `at`.
std::map<std::string, std::string> Fields(const std::string& line, size_t at) {
    std::map<std::string, std::string> out;
    std::istringstream rest(line.substr(at));
    std::string field;
    while (rest >> field) {
        const size_t equals = field.find('=');
        // Splits at the first equals sign, so a value may contain more of them; a repeated name
        // keeps its last value.
        if (equals != std::string::npos) out[field.substr(0, equals)] = field.substr(equals + 1);
    }
    return out;
}

}  // namespace

// The pointer leads into `controls`, so it is valid only while this Window lives and its list is
// unchanged. With duplicate ids the first one wins.
const Control* Window::control(int id) const {
    for (const Control& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

const Control* Window::control_with_text(const std::string& wanted) const {
    for (const Control& c : controls)
        if (c.text == wanted) return &c;
    return nullptr;
}

// Builds the windows line by line; a control line belongs to the window most recently added, and
// control lines before the first window are ignored. For example, `window 42 "Setup"
// client=100,50,400,300` gives pid 42, text Setup and a client area of 400 by 300 at 100,50.
std::vector<Window> ParseWindows(const std::string& listing) {
    std::vector<Window> windows;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("window ", 0) == 0) {
            Window w;
            size_t at = 7;
            w.pid = static_cast<unsigned>(std::strtoul(line.c_str() + at, nullptr, 10));
            at = line.find('"', at);
            if (at == std::string::npos) continue;
            w.text = Unquote(line, at);
            w.client = ParseRect(Fields(line, at)["client"]);
            windows.push_back(w);
        } else if (line.rfind("control ", 0) == 0 && !windows.empty()) {
            Control c;
            std::istringstream head(line.substr(8));
            head >> c.id >> c.class_name;
            size_t at = line.find('"');
            if (at == std::string::npos) continue;
            c.text = Unquote(line, at);
            auto fields = Fields(line, at);
            c.rect = ParseRect(fields["rect"]);
            c.visible = fields["visible"] == "1";
            c.enabled = fields["enabled"] == "1";
            // Without this field `checked` keeps its -1, which tells "no check state" apart from
            // an unchecked 0.
            if (fields.count("checked")) c.checked = std::stoi(fields["checked"]);
            // The presence of `pos` marks a track bar; its range and thumb are read only then, and
            // otherwise keep their defaults.
            if (fields.count("pos")) {
                c.pos = std::stoi(fields["pos"]);
                c.min = std::stoi(fields["min"]);
                c.max = std::stoi(fields["max"]);
                c.thumb = ParseRect(fields["thumb"]);
            }
            windows.back().controls.push_back(c);
        }
    }
    return windows;
}

WineSession::WineSession(std::string prefix, std::string programs)
    : prefix_(std::move(prefix)), programs_(std::move(programs)) {
    const fs::path work = work_folder();
    std::error_code error;
    fs::create_directories(work, error);
    for (const auto& entry : fs::directory_iterator(programs_, error)) {
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), work / entry.path().filename(), fs::copy_options::overwrite_existing, error);
    }
    // The server ends with its last program, taking wine's desktop and
    // services along; the keeper (setup-run hold, reading its input until the
    // session closes it) is that last program, so that every program of the
    // session runs under this one server.
    server_ = Spawn({Server(), "--foreground", "--persistent=0"}, Environment(prefix_, {}));
    std::this_thread::sleep_for(500ms);
    // A server that has already ended after the pause counts as not started; ready() then stays
    // false and no keeper is launched.
    if (server_ > 0 && WaitPid(server_, 0ms).has_value()) server_ = -1;
    if (server_ <= 0) return;
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started later. If one of them inherited the
    // write end of `in`, closing it here would not give the keeper its end of input. The copies
    // made for the keeper's own input and output are not affected.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    keeper_ = Spawn({kLoader, "C:\\tvkd-test\\setup-run.exe", "hold"}, Environment(prefix_, {}), out[1], in[0]);
    ::close(in[0]);
    ::close(out[1]);
    // Only the far ends remain open here, so a read from the keeper reports end of file once no
    // process holds its output.
    keeper_input_ = in[1];
    keeper_output_ = out[0];
}

// Shuts down in dependency order: started programs first, then the keeper, and the server last,
// because it ends by itself once its last program is gone.
WineSession::~WineSession() {
    for (pid_t pid : started_) {
        if (!WaitPid(pid, 0ms)) {
            kill(pid, SIGTERM);
            WaitPid(pid, 10s);
        }
    }
    // Closing the input is what tells the keeper to finish, so it has to come before the wait;
    // SIGTERM follows only if 30 seconds do not suffice.
    if (keeper_input_ >= 0) ::close(keeper_input_);
    if (keeper_output_ >= 0) ::close(keeper_output_);
    if (keeper_ > 0 && !WaitPid(keeper_, 30s)) {
        kill(keeper_, SIGTERM);
        WaitPid(keeper_, 10s);
    }
    if (server_ > 0 && !WaitPid(server_, 30s)) {
        kill(server_, SIGTERM);
        if (!WaitPid(server_, 30s)) {
            kill(server_, SIGKILL);
            WaitPid(server_, 10s);
        }
    }
}

pid_t WineSession::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv = {kLoader, Path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = Spawn(argv, Environment(prefix_, environment), -1, -1, work_folder().string());
    if (pid > 0) started_.push_back(pid);
    return pid;
}

std::optional<int> WineSession::WaitEnd(pid_t pid, std::chrono::seconds limit) {
    auto code = WaitPid(pid, limit);
    // A collected pid may be given to another process, so it must leave the list before the
    // destructor could signal it. After a timeout it stays listed and is ended there.
    if (code) std::erase(started_, pid);
    return code;
}

std::string WineSession::Run(const std::string& program, const std::vector<std::string>& arguments) {
    // Into a file, not a pipe: a program the run starts inherits the output
    // and may outlive the run.
    char name[] = "/tmp/setup-run-XXXXXX";
    // The name is removed at once, while the file lives on as long as a descriptor is open, so
    // nothing is left behind in /tmp.
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    ::unlink(name);
    std::vector<std::string> argv = {kLoader, Path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = Spawn(argv, Environment(prefix_, {}), fd, -1, work_folder().string());
    // After 60 seconds the output written so far is returned anyway; the exit code is not passed
    // on.
    if (pid > 0) WaitPid(pid, 60s);
    std::string out;
    char buffer[4096];
    // The child's output shares this descriptor's file offset, which its writes have moved to the
    // end, so the file is rewound before reading.
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

std::filesystem::path WineSession::work_folder() const { return fs::path(prefix_) / "drive_c" / "tvkd-test"; }

// A name containing a backslash is taken as a full Windows path; setup.exe becomes
// C:\tvkd-test\setup.exe.
std::string WineSession::Path(const std::string& program) {
    return program.find('\\') == std::string::npos ? "C:\\tvkd-test\\" + program : program;
}

std::vector<Window> WineSession::Windows(const std::string& prefix) {
    // Asked of the keeper, which answers without a program start each time.
    const std::string request = "windows" + (prefix.empty() ? "" : " " + prefix) + "\n";
    // An empty list stands both for "no windows" and for a failed or timed-out request.
    if (keeper_input_ < 0 || ::write(keeper_input_, request.data(), request.size()) != ssize_t(request.size())) {
        return {};
    }
    std::string listing;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        // The reply ends with a line "done", recognised only at the start of a line; at position 0
        // it means that no window was listed.
        const size_t done = listing.find("done\n");
        if (done != std::string::npos && (done == 0 || listing[done - 1] == '\n')) {
            listing.resize(done);
            return ParseWindows(listing);
        }
        // The 60 seconds cover the whole reply, so each wait gets only the time that is left.
        pollfd ready = {keeper_output_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
        char buffer[4096];
        const ssize_t n = ::read(keeper_output_, buffer, sizeof buffer);
        if (n <= 0) return {};
        // Carriage returns are removed here, since "done\r\n" would not match the end marker.
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] != '\r') listing += buffer[i];
    }
}

std::optional<std::vector<Window>> WineSession::WaitWindows(
    const std::function<bool(const std::vector<Window>&)>& accept, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<Window> windows = Windows();
        // Checked before the deadline, so even a zero limit gets one listing. `accept` must cope
        // with an empty list.
        if (accept(windows)) return windows;
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(200ms);
    }
}

void Click(int x, int y) {
    // xdotool is not a wine program, so the prefix is left empty; it finds the display through the
    // inherited DISPLAY.
    const std::vector<std::string> environment = Environment("", {});
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        const pid_t pid = Spawn(args, environment);
        // Waiting for each call to finish keeps move, press and release in order.
        if (pid > 0) WaitPid(pid, 30s);
    };
    // The pauses let wine see the pointer arrive and the button go down; a
    // faster click does not reach a message box.
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(200ms);
    xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(100ms);
    xdotool({"mouseup", "1"});
}

// Copies from the root window, so the image holds whatever is visible there, including windows
// that overlap the one of interest. The area must lie within the screen: otherwise the X server
// reports an error, on which Xlib's default handler ends the process.
std::optional<kwo_test::Png> Shot(const Rect& area) {
    Display* display = XOpenDisplay(nullptr);
    if (!display || area.w <= 0 || area.h <= 0) {
        if (display) XCloseDisplay(display);
        return std::nullopt;
    }
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.w),
                              static_cast<unsigned>(area.h), AllPlanes, ZPixmap);
    std::optional<kwo_test::Png> out;
    if (image) {
        kwo_test::Png png{static_cast<uint32_t>(area.w), static_cast<uint32_t>(area.h), {}};
        png.rgb.reserve(static_cast<size_t>(area.w) * area.h * 3);
        for (int y = 0; y < area.h; ++y) {
            for (int x = 0; x < area.w; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                // The shifts go with a pixel layout of red in bits 16 to 23, green in 8 to 15 and
                // blue in 0 to 7: 0x336699 is stored as 0x33, 0x66, 0x99.
                png.rgb.push_back(static_cast<uint8_t>((p & image->red_mask) >> 16));
                png.rgb.push_back(static_cast<uint8_t>((p & image->green_mask) >> 8));
                png.rgb.push_back(static_cast<uint8_t>(p & image->blue_mask));
            }
        }
        out = std::move(png);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
}

// Compares exactly, without tolerance, and counts a pixel once however many of its channels
// differ. Images of unequal size give -1, which a caller must tell apart from 0.
int DifferingPixels(const kwo_test::Png& a, const kwo_test::Png& b, const Rect& area) {
    if (a.width != b.width || a.height != b.height) return -1;
    int count = 0;
    // The area is clipped to the image: with x -5, w 20 and a width of 100, columns 0 to 14 are
    // compared. An area wholly outside gives 0.
    for (int y = std::max(area.y, 0); y < std::min<int>(area.y + area.h, static_cast<int>(a.height)); ++y) {
        for (int x = std::max(area.x, 0); x < std::min<int>(area.x + area.w, static_cast<int>(a.width)); ++x) {
            // Three bytes per pixel, row after row, as Shot stores them: in an image 100 wide, x 3
            // and y 2 start at (200 + 3) * 3 = 609.
            const size_t at = (static_cast<size_t>(y) * a.width + x) * 3;
            if (a.rgb[at] != b.rgb[at] || a.rgb[at + 1] != b.rgb[at + 1] || a.rgb[at + 2] != b.rgb[at + 2]) ++count;
        }
    }
    return count;
}

}  // namespace setup_test
