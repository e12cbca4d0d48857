// The settings program under wine on an X server of the test's own, driven
// with real pointer events, in its test builds over the simulated kernel
// (tvkd-sim.dll): the units, the driver's registry and a running stream come
// from tvkd-sim's start-up settings, and every request lands in its log.
//   SETUP_GUI_PREFIX    a test prefix (wine-run --create)
//   SETUP_GUI_PROGRAMS  the folder with setup-run.exe, the test builds and
//                       tvkd-sim.dll
//   SETUP_GUI_SHOTS     where the screenshots are written for review
//   SETUP_GUI_DRIVER    the real driver's run, comma-separated: Tvkd7360.sys,
//                       the kernel tests' bus, port class and bus installer
//                       and their INF files, and the deliverable Tvcf7360.dat
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "plugin/tests/support/xvfb.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/setup/wine/wine_display.h"

namespace setup_test {
namespace {

namespace fs = std::filesystem;

// The message boxes carry this title too, so the title alone cannot tell the dialog from a box;
// Dialog() and Box() look at the controls as well.
constexpr const char* kTitle = "Tavrel Q-FORMA NQ Driver Settings";
constexpr const char* kCannotOpen = "Can not open.\nPlease connect the device you wish to set properties.";
constexpr const char* kInUse =
    "Device currently used by another application.\nTo have settings take effect, quit all such applications, then "
    "restart the application.";
constexpr const char* kPowerCycle = "To have settings changes take effect, switch the power off, then on again.";
// Control ids: the track bar, the check box and the Apply button of the dialog, then the id under
// which a message box holds its text.
constexpr int kBufSize = 1013, kLightLoad = 1000, kApply = 3, kBoxText = 0xFFFF;

// An unset variable gives an empty string, because a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The settings dialog among the windows (the one with the track bar).
const Window* Dialog(const std::vector<Window>& windows) {
    // The result points into the caller's vector, so it is good just as long as that vector lives.
    // A call on a temporary list may be compared with null but its result must not be kept.
    for (const Window& w : windows)
        if (w.text == kTitle && w.control(kBufSize)) return &w;
    return nullptr;
}

// A message box: its window carries the text as a static control.
const Window* Box(const std::vector<Window>& windows) {
    // The title is not looked at. The track bar test keeps the settings dialog out even if one of
    // its own controls has the text id.
    for (const Window& w : windows)
        if (w.control(kBoxText) && !w.control(kBufSize)) return &w;
    return nullptr;
}

// Holds one X server and one wine session for a whole suite, while SetUp gives each test a fresh
// log. The fixtures derived from it share these static pointers, and googletest runs the suite
// set-up and tear-down again for each of those suites.
class SettingsDialogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xvfb_ = new kwo_test::Xvfb(nullptr, nullptr, "1280x1024x24");
        // Without a display no session is made and session_ stays null, which SetUp reports as a
        // failure.
        if (xvfb_->display()) session_ = new WineSession(Env("SETUP_GUI_PREFIX"), Env("SETUP_GUI_PROGRAMS"));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the session's programs draw on the X server, so the session
        // goes first. Both pointers are reset because the next suite fills the same two again.
        delete session_;
        session_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // The display is checked first, since session_ is null when the X server is missing and
        // the second message would then name the wrong cause.
        ASSERT_TRUE(xvfb_->display()) << "Xvfb did not start";
        ASSERT_TRUE(session_ && session_->ready()) << "the wineserver did not start";
        std::error_code error;
        // Requests are counted from the start of the log, so lines of an earlier test would spoil
        // the counts. With the error code a missing file is no failure.
        fs::remove(LogPath(), error);
    }

    // The host's view of the file that Start() names by its Windows path; the two must be changed
    // together.
    fs::path LogPath() const { return fs::path(session_->prefix()) / "drive_c" / "tvkd-test" / "settings-log.txt"; }

    // The file is read anew on each call. A file that does not exist gives no lines, the same as
    // an empty one.
    std::vector<std::string> Log() const {
        std::ifstream in(LogPath());
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            // Text with Windows line ends keeps its carriage return here, as getline removes just
            // the line feed.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    // A configuration request of the log: the unit and the record's nine
    // words as sent.
    struct LoggedRequest {
        int unit;
        std::vector<int32_t> words;
        // Lets a test compare a whole list at once: number of requests, order of units and all
        // words.
        bool operator==(const LoggedRequest&) const = default;
    };
    // Picks the requests with this control code out of the log, in the order they were written. A
    // line counts if it starts with "ioctl ", the unit number next, and has the code followed by
    // "in=" and the input bytes in hex.
    std::vector<LoggedRequest> Requests(uint32_t code) const {
        char head[32];
        // The code is printed with eight digits and the text around it is part of the search, so
        // the same digits elsewhere in a line do not match.
        std::snprintf(head, sizeof head, " 0x%08x in=", code);
        std::vector<LoggedRequest> out;
        for (const std::string& line : Log()) {
            const size_t at = line.find(head);
            // Searching backwards from position 0 can match at the start alone, so this is a
            // "starts with" test.
            if (line.rfind("ioctl ", 0) != 0 || at == std::string::npos) continue;
            // Six is the length of "ioctl "; atoi stops at the first character after the number.
            LoggedRequest r{std::atoi(line.c_str() + 6), {}};
            const size_t from = at + strlen(head);
            // The hex digits end at the next space. If there is none, find gives npos, and npos
            // less from is still at least the rest of the line, so substr takes everything up to
            // the end.
            const std::string hex = line.substr(from, line.find(' ', from) - from);
            // Eight digits make one word; a shorter rest at the end is dropped.
            for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
                uint32_t word = 0;
                // The bytes are logged in memory order, lowest first, so they are put together
                // from the last to the first. "02000000" is read as 00, 00, 00, 02 and gives 2;
                // "ffffffff" gives -1 after the cast.
                for (int b = 3; b >= 0; --b) word = word << 8 | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
                r.words.push_back(static_cast<int32_t>(word));
            }
            out.push_back(r);
        }
        return out;
    }

    // A file in the programs' folder, by its Windows path.
    std::string WriteWork(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a program is started with its path.
        std::ofstream(session_->work_folder() / name) << text;
        return "C:\\tvkd-test\\" + name;
    }

    // A start of a test build with the simulated units.
    pid_t Start(const std::map<std::string, std::string>& sim, const std::vector<std::string>& words = {"DrvConfig", "0"},
                const std::string& program = "tvcf7360-sim.dat") {
        // A copy, so that the shared maps such as kTwoUnits stay as they are. The log path is set
        // last and wins over one in the caller's map.
        std::map<std::string, std::string> environment = sim;
        environment["TVKD_SIM_LOG"] = "C:\\tvkd-test\\settings-log.txt";
        return session_->Start(program, words, environment);
    }

    Window WaitDialog() {
        // The window returned is a snapshot: its positions and states do not follow the dialog.
        // Take a new one after an action that changes something. If the wait fails, the failure is
        // recorded and an empty Window comes back, so the test itself goes on.
        auto windows = session_->WaitWindows([](const auto& ws) { return Dialog(ws) != nullptr; });
        if (!windows) {
            ADD_FAILURE() << "the settings dialog never appeared";
            return {};
        }
        // Returned by value, since the pointer from Dialog() leads into the local list.
        return *Dialog(*windows);
    }

    Window WaitBox() {
        auto windows = session_->WaitWindows([](const auto& ws) { return Box(ws) != nullptr; });
        if (!windows) {
            ADD_FAILURE() << "no message box appeared";
            return {};
        }
        return *Box(*windows);
    }

    // Waits until the dialog's controls satisfy `accept`.
    Window WaitDialogState(const std::function<bool(const Window&)>& accept) {
        // The condition is called with a dialog that exists, so it has no need to check for one
        // itself.
        auto windows = session_->WaitWindows([&](const auto& ws) {
            const Window* d = Dialog(ws);
            return d && accept(*d);
        });
        if (!windows) {
            ADD_FAILURE() << "the dialog never reached the state waited for";
            return {};
        }
        return *Dialog(*windows);
    }

    void WaitNoBox() {
        // Waiting here keeps the next WaitBox() from finding the box that was just closed.
        EXPECT_TRUE(session_->WaitWindows([](const auto& ws) { return Box(ws) == nullptr; }))
            << "the message box did not close";
    }

    static void ClickControl(const Window& w, int id) {
        const Control* c = w.control(id);
        // A failed ASSERT leaves this helper and not the test that called it; the click is then
        // simply not made.
        ASSERT_NE(c, nullptr) << "no control " << id;
        // The control's centre is turned from window to screen coordinates, because the pointer
        // events go to the X server and not to the control.
        Click(w.screen_x(c->rect.center_x()), w.screen_y(c->rect.center_y()));
    }

    // Closes the message box with its OK button.
    void CloseBox(const Window& box) {
        ClickControl(box, IDOK_);
        WaitNoBox();
    }

    // The picture comes back through a parameter because ASSERT_TRUE needs a function that returns
    // void. It covers the client area, so the controls' rectangles can be used on it directly.
    void Shoot(const Window& w, const std::string& name, std::optional<kwo_test::Png>& into) {
        into = Shot(w.client);
        ASSERT_TRUE(into) << "no screenshot";
        const fs::path folder = Env("SETUP_GUI_SHOTS");
        // Without SETUP_GUI_SHOTS the picture is still taken for comparing, but no file is
        // written.
        if (!folder.empty()) {
            std::error_code error;
            fs::create_directories(folder, error);
            kwo_test::write_png(folder / (name + ".png"), *into);
        }
    }

    // The OK button has this id in the dialog as well as in the message boxes; the tests use 2 for
    // Cancel.
    static constexpr int IDOK_ = 1;
    static kwo_test::Xvfb* xvfb_;
    static WineSession* session_;
};

kwo_test::Xvfb* SettingsDialogTest::xvfb_ = nullptr;
WineSession* SettingsDialogTest::session_ = nullptr;

// The unit numbers, separated by commas, that the simulated kernel is to offer.
const std::map<std::string, std::string> kTwoUnits = {{"TVKD_SIM_UNITS", "1,2"}};
const std::map<std::string, std::string> kOneUnit = {{"TVKD_SIM_UNITS", "1"}};
using Words = std::vector<int32_t>;

TEST_F(SettingsDialogTest, ApplyAndOkSendTheNewConfigurationToEveryUnit) {
    const pid_t program = Start(kTwoUnits);
    Window dialog = WaitDialog();
    const Control* bar = dialog.control(kBufSize);
    ASSERT_NE(bar, nullptr);
    // The starting state that later steps are measured against: position 4 of 0 to 7, check box
    // clear, and Apply grey because nothing has changed yet.
    EXPECT_EQ(bar->pos, 4);
    EXPECT_EQ(bar->min, 0);
    EXPECT_EQ(bar->max, 7);
    EXPECT_EQ(dialog.control(kLightLoad)->checked, 0);
    EXPECT_FALSE(dialog.control(kApply)->enabled);
    // These controls must exist and yet be hidden, so a missing one fails apart from a visible
    // one. Hidden text can still be read, as the check of 1004 below shows.
    for (int hidden : {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012}) {
        const Control* c = dialog.control(hidden);
        ASSERT_NE(c, nullptr) << hidden;
        EXPECT_FALSE(c->visible) << hidden;
    }
    EXPECT_EQ(dialog.control(1004)->text, "Tavrel Q-FORMA NQ");
    // Read from unit 1 only, the driver's defaults.
    const auto reads = Requests(TVKD_IOCTL_GET_CONFIG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].unit, 1);

    std::optional<kwo_test::Png> before, after;
    Shoot(dialog, "settings-before", before);

    // Two clicks in the channel left of the thumb: a page each.
    for (int expected : {3, 2}) {
        const Control* b = dialog.control(kBufSize);
        // The thumb moves with each page, so its place is taken from the newest snapshot. Six
        // pixels left of its edge is in the channel; a place from an older snapshot could hit the
        // thumb itself.
        Click(dialog.screen_x(b->thumb.x - 6), dialog.screen_y(b->thumb.center_y()));
        // Waits for the new position before the next click: the first click takes 4 to 3, the
        // second 3 to 2.
        dialog = WaitDialogState([&](const Window& d) { return d.control(kBufSize)->pos == expected; });
    }
    EXPECT_TRUE(dialog.control(kApply)->enabled);
    ClickControl(dialog, kLightLoad);
    dialog = WaitDialogState([](const Window& d) { return d.control(kLightLoad)->checked == 1; });
    Shoot(dialog, "settings-after", after);
    const Control* light = dialog.control(kLightLoad);
    // The states read from the controls do not prove that anything was repainted, so the pixels
    // inside both controls are compared too.
    EXPECT_GT(DifferingPixels(*before, *after, light->rect), 0) << "the check box looks the same";
    EXPECT_GT(DifferingPixels(*before, *after, dialog.control(kBufSize)->rect), 0) << "the track bar looks the same";

    ClickControl(dialog, kApply);
    Window box = WaitBox();
    EXPECT_EQ(box.text, kTitle);
    EXPECT_EQ(box.control(kBoxText)->text, kPowerCycle);
    // Sent to both units, the Result word as 0; the new MidiInLite waits for
    // the unit's restart.
    const Words sent = {1, 2, 1, 1, 0, 1, 0, 1, 0};
    using Sets = std::vector<LoggedRequest>;
    // Against the unchanged record {1, 4, 1, 1, 0, 1, 0, 0, 0} two words differ: the second is the
    // track bar's position, now 2, and the eighth is the check box, now 1. Unit 1 must come before
    // unit 2.
    EXPECT_EQ(Requests(TVKD_IOCTL_SET_CONFIG), (Sets{{1, sent}, {2, sent}}));
    CloseBox(box);
    // Apply leaves the dialog open and goes grey again, since the shown values have now been sent.
    dialog = WaitDialog();
    EXPECT_FALSE(dialog.control(kApply)->enabled);

    // OK sends again, and the change still waits for the power cycle.
    ClickControl(dialog, IDOK_);
    box = WaitBox();
    EXPECT_EQ(box.control(kBoxText)->text, kPowerCycle);
    CloseBox(box);
    // The program can end just after the box is closed, so the wait must follow CloseBox().
    EXPECT_EQ(session_->WaitEnd(program), 0);
    // The log grows through the test: the first pair is from Apply, the second from OK. The
    // configuration was not read a second time in between.
    EXPECT_EQ(Requests(TVKD_IOCTL_SET_CONFIG), (Sets{{1, sent}, {2, sent}, {1, sent}, {2, sent}}));
    EXPECT_EQ(Requests(TVKD_IOCTL_GET_CONFIG).size(), 1u);
}

TEST_F(SettingsDialogTest, OtherCommandLinesEndAtOnceWithoutAWindow) {
    // One case for each way to miss the expected words "DrvConfig" and "0": the number left out,
    // other letter case, no words, one too many, and another first word.
    const std::vector<std::vector<std::string>> lines = {
        {"DrvConfig"}, {"drvconfig", "0"}, {}, {"DrvConfig", "0", "1"}, {"Config", "0"}};
    for (const auto& words : lines) {
        const pid_t program = Start(kTwoUnits, words);
        EXPECT_EQ(session_->WaitEnd(program), 0);
        // Looked at after the program has ended, so a window cannot still be on its way. The whole
        // log is checked below and not just the configuration requests, so any line in it fails
        // the test.
        EXPECT_EQ(Dialog(session_->Windows()), nullptr);
        EXPECT_TRUE(Log().empty()) << "a unit was opened";
    }
}

TEST_F(SettingsDialogTest, ASecondStartEndsAndLeavesTheFirstRunning) {
    const pid_t first = Start(kTwoUnits);
    const Window dialog = WaitDialog();
    const pid_t second = Start(kTwoUnits);
    // The second start has to end by itself, with no click, while the first dialog stays open.
    EXPECT_EQ(session_->WaitEnd(second), 0);
    const auto windows = session_->Windows();
    ASSERT_NE(Dialog(windows), nullptr);
    // One dialog on the screen could also belong to the second start; the process id shows that it
    // is the first one's.
    EXPECT_EQ(Dialog(windows)->pid, dialog.pid);
    EXPECT_EQ(Requests(TVKD_IOCTL_GET_CONFIG).size(), 1u) << "only the first asked a unit";
    ClickControl(*Dialog(windows), 2);  // Cancel
    EXPECT_EQ(session_->WaitEnd(first), 0);
    EXPECT_TRUE(Requests(TVKD_IOCTL_SET_CONFIG).empty()) << "Cancel sends nothing";
}

TEST_F(SettingsDialogTest, WithoutAUnitTheCannotOpenBoxEndsTheProgram) {
    const pid_t program = Start({{"TVKD_SIM_UNITS", ""}});
    const Window box = WaitBox();
    EXPECT_EQ(box.text, kTitle);
    EXPECT_EQ(box.control(kBoxText)->text, kCannotOpen);
    // The box comes in place of the dialog, not in front of it.
    EXPECT_EQ(Dialog(session_->Windows()), nullptr);
    CloseBox(box);
    EXPECT_EQ(session_->WaitEnd(program), 0);
    EXPECT_TRUE(Requests(TVKD_IOCTL_GET_CONFIG).empty());
}

TEST_F(SettingsDialogTest, WhileAStreamRunsANewSizeWaitsAndNoChangeSaysNothing) {
    // A unit with a stream running answers a changed size with Result 1, an
    // unchanged configuration with 0.
    const std::map<std::string, std::string> streaming = {{"TVKD_SIM_UNITS", "1"},
                                                          {"TVKD_SIM_SCRIPT", WriteWork("stream.tvkd", "stream start 1\n")}};
    {
        SCOPED_TRACE("new size");
        const pid_t program = Start(streaming);
        Window dialog = WaitDialog();
        const Control* b = dialog.control(kBufSize);
        Click(dialog.screen_x(b->thumb.x - 6), dialog.screen_y(b->thumb.center_y()));
        // Any change enables Apply, so this waits for the click to take effect without naming a
        // position.
        dialog = WaitDialogState([](const Window& d) { return d.control(kApply)->enabled; });
        ClickControl(dialog, kApply);
        const Window box = WaitBox();
        EXPECT_EQ(box.control(kBoxText)->text, kInUse);
        CloseBox(box);
        // The message does not end the program: the dialog is still open and has to be cancelled.
        ClickControl(WaitDialog(), 2);
        EXPECT_EQ(session_->WaitEnd(program), 0);
    }
    {
        SCOPED_TRACE("nothing changed");
        std::error_code error;
        // Both parts write to the same log, and the request sent by the first would be counted
        // below.
        fs::remove(LogPath(), error);
        const pid_t program = Start(streaming);
        ClickControl(WaitDialog(), IDOK_);
        // No box is closed here, so the program can end by itself only if OK shows none.
        EXPECT_EQ(session_->WaitEnd(program), 0);
        const auto sets = Requests(TVKD_IOCTL_SET_CONFIG);
        // OK sends the configuration even when nothing was changed; the words are the defaults,
        // with position 4 and the check box clear.
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].words, (Words{1, 4, 1, 1, 0, 1, 0, 0, 0}));
    }
}

TEST_F(SettingsDialogTest, TheDialogShowsTheUnitsConfiguration) {
    const std::string registry = WriteWork("settings.reg",
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common]\n"
        "\"BufSize2\"=dword:00000006\n\"MidiInLite\"=dword:00000001\n");
    // The registry file is handed over by its Windows path, which is what WriteWork() returns.
    const pid_t program = Start({{"TVKD_SIM_UNITS", "1"}, {"TVKD_SIM_REGISTRY", registry}});
    const Window dialog = WaitDialog();
    // Both values differ from the defaults 4 and 0, so a dialog that ignored the registry would
    // fail here.
    EXPECT_EQ(dialog.control(kBufSize)->pos, 6);
    EXPECT_EQ(dialog.control(kLightLoad)->checked, 1);
    ClickControl(dialog, 2);
    EXPECT_EQ(session_->WaitEnd(program), 0);
}

TEST_F(SettingsDialogTest, The98BuildLooksForItsOwnDevicesAndShowsItsOwnDialog) {
    // The 2000/XP dialog, for its size.
    pid_t program = Start(kOneUnit);
    // The snapshot stays usable for the comparison below after its program has ended.
    const Window xp = WaitDialog();
    ClickControl(xp, 2);
    EXPECT_EQ(session_->WaitEnd(program), 0);

    // The simulated unit needs the other device name here; the last part of this test starts the
    // same program without it.
    program = Start({{"TVKD_SIM_UNITS", "1"}, {"TVKD_SIM_DEVICE", "Tvkd6360"}}, {"DrvConfig", "0"}, "tvcf6360-sim.dat");
    const Window me = WaitDialog();
    // The two dialogs are compared with each other and not with fixed pixel sizes, which depend on
    // the font. The OK button must have moved down with the taller dialog.
    EXPECT_GT(me.client.h, xp.client.h) << "dialog 132 is four units taller than 135";
    EXPECT_GT(me.control(IDOK_)->rect.y, xp.control(IDOK_)->rect.y);
    ClickControl(me, 2);
    EXPECT_EQ(session_->WaitEnd(program), 0);

    // Without units of its own name it finds none.
    program = Start(kOneUnit, {"DrvConfig", "0"}, "tvcf6360-sim.dat");
    const Window box = WaitBox();
    EXPECT_EQ(box.control(kBoxText)->text, kCannotOpen);
    CloseBox(box);
    EXPECT_EQ(session_->WaitEnd(program), 0);
}

// ---- The control-panel applet -----------------------------------------------

// The applet under wine, its settings program replaced by the recorder, which
// records each start and stays until released.
class AppletTest : public SettingsDialogTest {
  protected:
    void SetUp() override {
        // The base part comes first because Work() needs the session. A release file left behind
        // would let a new recorder end at once, and a settings program left behind would spoil the
        // test that needs it missing.
        SettingsDialogTest::SetUp();
        std::error_code error;
        fs::remove(Work() / "recorder.txt", error);
        fs::remove(Work() / "recorder.release", error);
        fs::remove(Work() / "Tvcf6360.dat", error);
    }
    void TearDown() override {
        // Ends recorders that a failed test may have left running, before their program file is
        // removed.
        Release();
        std::error_code error;
        fs::remove(Work() / "Tvcf6360.dat", error);
    }

    fs::path Work() const { return session_->work_folder(); }
    // copy_file throws if the target exists, so this relies on SetUp() having removed it and may
    // be called once in a test.
    void InstallRecorder() { fs::copy_file(Work() / "applet-recorder.exe", Work() / "Tvcf6360.dat"); }

    // Empty text gives no lines at all and a line feed at the end adds none, so the size can be
    // used as a count.
    std::vector<std::string> Lines(const std::string& text) const {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> Cpl(const std::vector<std::string>& messages) {
        // All messages go to a single run of setup-run.exe, one argument each, and the answers are
        // compared line by line in the same order.
        std::vector<std::string> arguments = {"cpl", "C:\\tvkd-test\\Panlet.cpl"};
        arguments.insert(arguments.end(), messages.begin(), messages.end());
        return Lines(session_->Run("setup-run.exe", arguments));
    }

    // The recorders running now (each start of the settings program).
    size_t Recorders() { return Lines(session_->Run("setup-run.exe", {"procs", "Tvcf6360.dat"})).size(); }

    // Lets the recorders end and waits until they have: their command lines.
    std::vector<std::string> Release() {
        // The stream is closed at the end of the statement, so the file is there before the wait
        // begins. With no recorder running the wait is over at once and the result is empty.
        std::ofstream(Work() / "recorder.release").put('\n');
        // The window list is ignored: WaitWindows serves as the repeating wait, and each try runs
        // setup-run.exe again to count the recorders.
        EXPECT_TRUE(session_->WaitWindows([&](const auto&) { return Recorders() == 0; }))
            << "the recorders did not end";
        // Read after the recorders have ended, so that their entries are complete.
        std::ifstream in(Work() / "recorder.txt");
        std::stringstream text;
        text << in.rdbuf();
        std::error_code error;
        // Both files go, so a test can start and release more recorders: the next one stays
        // running again and its record starts empty.
        fs::remove(Work() / "recorder.release", error);
        fs::remove(Work() / "recorder.txt", error);
        return Lines(text.str());
    }
};

TEST_F(AppletTest, AnswersTheControlPanelsMessagesForItsOneApplet) {
    // The answers are printed as signed decimals, so this is -858993460. It is expected in all
    // four fields for applet 1, which is past the count of 1, where applet 0 gives 101, 48, 2 and
    // 0.
    const std::string cc = std::to_string(static_cast<int32_t>(0xCCCCCCCC));
    EXPECT_EQ(Cpl({"init", "getcount", "inquire:0", "inquire:1", "raw:4:0", "raw:8:0", "raw:99:0", "dblclk:1",
                   "startwparms:1", "stop:0", "exit"}),
              (std::vector<std::string>{"init 0 1", "getcount 0 1", "inquire 0 0 icon=101 name=48 info=2 data=0",
                                        "inquire 1 0 icon=" + cc + " name=" + cc + " info=" + cc + " data=" + cc,
                                        "raw 4 0 0", "raw 8 0 0", "raw 99 0 0", "dblclk 1 0", "startwparms 1 0",
                                        "stop 0 0", "exit 0 0"}));
    EXPECT_TRUE(Release().empty()) << "applet 1 started the program";
}

TEST_F(AppletTest, DoubleClickAndStartWithParametersStartTheProgramOnce) {
    InstallRecorder();
    struct Case {
        // The message as setup-run.exe takes it, and the line it must print.
        const char* message;
        const char* answer;
    };
    // The two messages start the same program but answer differently: 0 for the double click, 1
    // for the start with parameters.
    for (const Case& c : {Case{"dblclk:0", "dblclk 0 0"}, Case{"startwparms:0", "startwparms 0 1"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Cpl({c.message}), std::vector<std::string>{c.answer});
        // Counted before Release(), which ends the recorders. The recorded lines then show that
        // there was a single start and with which words.
        EXPECT_EQ(Recorders(), 1u);
        EXPECT_EQ(Release(), std::vector<std::string>{"Tvcf6360.dat DrvConfig 0"});
    }
}

TEST_F(AppletTest, WinesControlPanelStartsTheProgramExactlyOnce) {
    InstallRecorder();
    const pid_t control = session_->Start("C:\\windows\\system32\\control.exe", {"C:\\tvkd-test\\Panlet.cpl"});
    // Control.exe ends although the settings program is still running, so the count below is taken
    // when it can start nothing more.
    EXPECT_EQ(session_->WaitEnd(control), 0);
    EXPECT_EQ(Recorders(), 1u);
    EXPECT_EQ(Release(), std::vector<std::string>{"Tvcf6360.dat DrvConfig 0"});
}

TEST_F(AppletTest, WithoutTheProgramABoxShowsTheCommandLine) {
    // Started without collecting its output, because the box has to be clicked while the program
    // is still running.
    const pid_t run = session_->Start("setup-run.exe", {"cpl", "C:\\tvkd-test\\Panlet.cpl", "dblclk:0"});
    const Window box = WaitBox();
    ASSERT_NE(box.control(kBoxText), nullptr);
    // SetUp() removed the program and no recorder was installed, so the start fails. The text is
    // the same command line that the recorder notes in the other tests.
    EXPECT_EQ(box.control(kBoxText)->text, "Tvcf6360.dat DrvConfig 0");
    CloseBox(box);
    EXPECT_EQ(session_->WaitEnd(run), 0);
}

// ---- The deliverable against the real driver ---------------------------------

// Tvcf7360.dat with the real Tvkd7360.sys in wine's driver host, on a unit of
// the kernel tests' bus.
class RealDriverTest : public SettingsDialogTest {};

TEST_F(RealDriverTest, TheDeliverableReadsAndSetsTheUnitsConfiguration) {
    const fs::path drive = fs::path(session_->prefix()) / "drive_c";
    std::stringstream list(Env("SETUP_GUI_DRIVER"));
    std::string file;
    while (std::getline(list, file, ',')) {
        const fs::path from = file;
        // Drivers go to the system's driver folder, all other files to the programs' folder.
        const fs::path folder = from.extension() == ".sys" ? drive / "windows" / "system32" / "drivers"
                                                           : session_->work_folder();
        std::error_code error;
        // The prefix can hold copies from an earlier run, so they are replaced.
        fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing, error);
        ASSERT_FALSE(error) << "cannot copy " << file;
    }
    fs::copy_file(session_->work_folder() / "tvkd-unit.inf", drive / "windows" / "inf" / "tvkd-unit.inf",
                  fs::copy_options::overwrite_existing);
    const std::string key = "HKLM\\System\\CurrentControlSet\\Services\\Tvkd7360\\Parameters";
    // Removes settings saved by an earlier run, so that the dialog starts from the driver's
    // default of 4. The result is not checked, as the key may not exist.
    session_->Run("C:\\windows\\system32\\reg.exe", {"delete", key, "/f"});
    session_->Run("tvkd-bus-install.exe", {"C:\\tvkd-test\\tvkdbus.inf"});
    // The bus must be installed before a unit can be plugged in. The ten characters include the
    // space after the 1, so a number such as 10 does not pass.
    ASSERT_EQ(session_->Run("setup-run.exe", {"plug"}).substr(0, 10), "plugged 1 ") << "no unit on the test bus";

    // Started through the session directly, so none of the simulation's variables are set.
    const pid_t program = session_->Start("Tvcf7360.dat", {"DrvConfig", "0"});
    Window dialog = WaitDialog();
    ASSERT_NE(dialog.control(kBufSize), nullptr);
    EXPECT_EQ(dialog.control(kBufSize)->pos, 4) << "the driver's default";
    for (int expected : {3, 2}) {
        const Control* b = dialog.control(kBufSize);
        Click(dialog.screen_x(b->thumb.x - 6), dialog.screen_y(b->thumb.center_y()));
        dialog = WaitDialogState([&](const Window& d) { return d.control(kBufSize)->pos == expected; });
    }
    ClickControl(dialog, kApply);
    // No stream runs and MidiInLite is as it was: the change is active at
    // once, without a message, and saved.
    dialog = WaitDialogState([](const Window& d) { return !d.control(kApply)->enabled; });
    EXPECT_EQ(Box(session_->Windows()), nullptr);
    const std::string query =
        session_->Run("C:\\windows\\system32\\reg.exe", {"query", key + "\\Common", "/v", "BufSize2"});
    // A dword is printed in hex at the end of its line. Asking for the line end as well keeps 0x2
    // from matching a value such as 0x20.
    EXPECT_TRUE(query.find("0x2\r") != std::string::npos || query.find("0x2\n") != std::string::npos) << query;
    ClickControl(dialog, 2);
    EXPECT_EQ(session_->WaitEnd(program), 0);
}

}  // namespace
}  // namespace setup_test

// The wine runner's rule: the last line reads "N passed, M failed".
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The counts below are final only after this call. The status is kept and returned, so a
    // failed test also shows in the exit code.
    const int status = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    // Printed after googletest's own report, which makes it the last line.
    std::printf("%d passed, %d failed\n", unit->successful_test_count(), unit->failed_test_count());
    return status;
}
