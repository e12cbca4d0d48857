// What the setup tools' display tests drive: wine programs on an X server of
// the test's own, under a wineserver of the test's own (both stopped by their
// process ids), the windows they show as setup-run lists them, pointer clicks
// through xdotool and screenshots of a screen area.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugin/tests/support/png_compare.h"

namespace setup_test {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int center_x() const { return x + w / 2; }
    int center_y() const { return y + h / 2; }
};

struct Control {
    int id = 0;
    std::string class_name, text;
    Rect rect;  // in the window's client coordinates
    bool visible = false, enabled = false;
    int checked = -1;                 // buttons
    int pos = -1, min = -1, max = -1;  // track bars
    Rect thumb;
};

struct Window {
    unsigned pid = 0;
    std::string text;
    Rect client;  // on the screen
    std::vector<Control> controls;

    const Control* control(int id) const;
    const Control* control_with_text(const std::string& text) const;
    // The screen point of a point in the client area.
    int screen_x(int x) const { return client.x + x; }
    int screen_y(int y) const { return client.y + y; }
};

// setup-run's "windows" lines, parsed.
std::vector<Window> ParseWindows(const std::string& listing);

// A wine session: one wineserver for the prefix with DISPLAY set.
class WineSession {
  public:
    // `prefix` a test prefix made by wine-run --create; `programs` the folder
    // whose files are copied into C:\tvkd-test.
    WineSession(std::string prefix, std::string programs);
    ~WineSession();
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    bool ready() const { return server_ > 0; }
    const std::string& prefix() const { return prefix_; }
    // C:\tvkd-test, where the programs are and run (their current folder).
    std::filesystem::path work_folder() const;

    // Starts PROGRAM (a Windows path, or a file of C:\tvkd-test) with the
    // arguments and extra environment; its process id.
    pid_t Start(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment = {});
    // Waits for a started program's end (at most `limit`): its exit code,
    // none when it did not end.
    std::optional<int> WaitEnd(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(90));
    // Runs a program to its end: its standard output.
    std::string Run(const std::string& program, const std::vector<std::string>& arguments);

    std::vector<Window> Windows(const std::string& prefix = "");
    // Polls the windows until `accept` finds what it waits for (at most
    // `limit`): the windows then, none when it never happened.
    std::optional<std::vector<Window>> WaitWindows(const std::function<bool(const std::vector<Window>&)>& accept,
                                                   std::chrono::seconds limit = std::chrono::seconds(90));

  private:
    static std::string Path(const std::string& program);

    std::string prefix_, programs_;
    pid_t server_ = -1;
    pid_t keeper_ = -1;
    int keeper_input_ = -1;
    int keeper_output_ = -1;
    std::vector<pid_t> started_;
};

// A left click at a screen point, slow enough for wine's message boxes.
void Click(int x, int y);

// The screen area as an image; none without a display.
std::optional<kwo_test::Png> Shot(const Rect& area);
// How many pixels of `area` (in the images' coordinates) differ.
int DifferingPixels(const kwo_test::Png& a, const kwo_test::Png& b, const Rect& area);

}  // namespace setup_test
