// card-shot as scripts drive it: the set-up from the command line, the
// messages and the state it prints, its refusals and its picture.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "plugin/tests/support/golden.h"

namespace {

namespace fs = std::filesystem;

// Runs the card-shot program as a child process and compares its exit status and standard output
// with exact expectations. The fixture puts zero-filled image files in a temporary directory, each
// test builds a command line from their paths, and card_shot returns the result as a Ran. Success
// is status 0 with any MIDI messages followed by one state line; a refusal is status 2 with
// nothing on standard output.
struct Ran {
    std::string out;
    int status = -1;
};

Ran card_shot(const std::string& args) {
    Ran r;
    std::FILE* p = popen((std::string(KWO_CARD_SHOT_EXE) + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The loop has read to end of file before this wait, so the child cannot block on a full pipe.
    // A child ended by a signal gives -1, which matches neither 0 nor 2.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class CardShotTool : public ::testing::Test {
  protected:
    CardShotTool() {
        fs::create_directories(dir);
        // The md1 card takes 448 bytes and md2 takes 654; the refusal test swaps the two files to
        // get images of the wrong length.
        image("md1.bin", 448, 0);
        image("md2.bin", 654, 0);
    }
    ~CardShotTool() override { fs::remove_all(dir); }
    std::string image(const std::string& name, size_t length, uint8_t fill) {
        const fs::path path = dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a child process opens it.
        std::ofstream(path, std::ios::binary) << std::string(length, char(fill));
        return path.string();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The process id keeps test processes running side by side out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("card-shot-test-" + std::to_string(::getpid()));
};

std::string state_line(unsigned md1_page, unsigned md1_program) {
    return "state md1_page=" + std::to_string(md1_page) +
           " md1_tone=0 md1_partial=0 md1_tone_tab=0 md1_program=" + std::to_string(md1_program) +
           " md2_page=0 md2_carrier=0 md2_program=0\n";
}

TEST_F(CardShotTool, ClicksAndWheelNotchesPrintTheirMessagesAndTheState) {
    struct Case {
        const char* name;
        std::string args;
        std::string out;
    };
    // Stepping back from program 0 wraps to 63, sent as C0 3F. In each wheel message the address,
    // the value and the checksum add up to 128: 13 + 1 + 114 (72 hex) in the first, 13 + 7 + 108
    // (6C hex) in the last.
    const Case cases[] = {
        {"the previous arrow at program 0", "md1 " + path("md1.bin") + " --click 30,88",
         "midi C0 3F\n" + state_line(0, 63)},
        {"the set-up from the options", "md1 " + path("md1.bin") + " --page 4 --program 9", state_line(4, 9)},
        {"the navigation line, then the next arrow on HOME",
         "md1 " + path("md1.bin") + " --page 6 --click 38,466 --click 190,88",
         "midi C0 01\n" + state_line(0, 1)},
        {"a wheel notch over U CUTOFF: a step a frame while the smoothing hands it out",
         "md1 " + path("md1.bin") + " --wheel 61,354,1",
         "midi F0 41 00 14 12 00 00 0D 01 72 F7\nmidi F0 41 00 14 12 00 00 0D 02 71 F7\n"
         "midi F0 41 00 14 12 00 00 0D 03 70 F7\nmidi F0 41 00 14 12 00 00 0D 04 6F F7\n"
         "midi F0 41 00 14 12 00 00 0D 05 6E F7\nmidi F0 41 00 14 12 00 00 0D 06 6D F7\n"
         "midi F0 41 00 14 12 00 00 0D 07 6C F7\n" +
             state_line(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = card_shot(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(CardShotTool, RefusesWhatItCannotSetUp) {
    // The list covers images of the wrong length, an unknown card, an absent file, coordinates cut
    // short, a page that is no number, an unknown option and an option without its value.
    for (const std::string& args :
         {"md1 " + path("md2.bin"), "md2 " + path("md1.bin"), "md3 " + path("md1.bin"),
          "md1 " + path("none.bin"), "md1 " + path("md1.bin") + " --click 30",
          "md1 " + path("md1.bin") + " --wheel 1,2", "md1 " + path("md1.bin") + " --page x",
          "md1 " + path("md1.bin") + " --frob 1", "md1 " + path("md1.bin") + " --page"}) {
        const Ran r = card_shot(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

TEST_F(CardShotTool, OutWritesTheLastFrame) {
    const Ran r = card_shot("md2 " + path("md2.bin") + " --no-names --out " + path("md2.png"));
    ASSERT_EQ(r.status, 0);
    const std::optional<kwo_test::Png> png = kwo_test::read_png(path("md2.png"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 640u);
    EXPECT_EQ(png->height, 480u);
    // The first three bytes are the red, green and blue of the top left pixel, which shows the
    // card background.
    EXPECT_EQ(std::vector<uint8_t>(png->rgb.begin(), png->rgb.begin() + 3),
              (std::vector<uint8_t>{10, 10, 10}));
}

}  // namespace
