#pragma once
// An X server of the test program's own: Xvfb on a display it picks itself
// (-displayfd), so that test programs run side by side, with a 2400 × 1600
// × 24 screen at 96 dpi (635 mm wide: the screen's own scale is exactly 1).
// DISPLAY names it while it runs. A test program that dies takes its server
// along.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace kwo_test {

class Xvfb {
  public:
    // `extra_name` and `extra_value` add an option to the server's command
    // line; `screen` is the screen's size and depth.
    explicit Xvfb(const char* extra_name = nullptr, const char* extra_value = nullptr,
                  const char* screen = "2400x1600x24") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end stays open in the child (dup2 onto itself clears
        // its close-on-exec flag); the server's output goes nowhere.
        posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",      "-displayfd", fd.c_str(), "-screen",   "0",         screen,  "-dpi",
                              "96",        "-nolisten",  "tcp",      "-terminate", extra_name, extra_value, nullptr};
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // The server writes its display number once it listens.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        // The server ends when its last client leaves (-terminate): this
        // connection holds it until the test program ends, however it ends.
        keeper_ = xcb_connect(display_->c_str(), nullptr);
        if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
        setenv("DISPLAY", display_->c_str(), 1);
    }
    ~Xvfb() {
        if (old_display_)
            setenv("DISPLAY", old_display_->c_str(), 1);
        else
            unsetenv("DISPLAY");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (keeper_) xcb_disconnect(keeper_);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // The display's name, none when the server did not start.
    const std::optional<std::string>& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    xcb_connection_t* keeper_ = nullptr;
    std::optional<std::string> display_;
    std::optional<std::string> old_display_;
};

}  // namespace kwo_test
