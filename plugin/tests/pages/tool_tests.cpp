// kwo-pages from the command line: a script over the echo engine, the
// envelope commands and the refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"

namespace {

namespace random = kwo_plugin::native_ui::random;
using kwo_plugin::native_ui::SynthState;

// Runs the kwo-pages tool as a child process and compares its standard output and exit status with
// fixed text or with values reckoned here. A test passes arguments to run(), which goes through
// the shell, so quotes and redirections in the argument text take effect; script() first writes a
// command file and returns the arguments that play it. Script output lines open with a frame
// number and a time in milliseconds, 16 per frame. Small helpers cut the output into lines or
// numbers, and digest() recomputes the state line's hash from the plugin's own tables. Refused
// input is expected to end with status 2.
struct ToolRun {
    // Stays -1 when the tool could not be started or did not exit by itself, so it never equals an
    // expected 0 or 2.
    int status = -1;
    std::string out;
};

// The tool's path is put in single quotes, but args goes to the shell as it stands: a caller must
// quote paths and labels that hold spaces. Error text is dropped, so only standard output can
// reach a comparison.
ToolRun run(const std::string& args) {
    ToolRun r;
    FILE* p = popen((std::string("'") + KWO_PAGES_TOOL + "' " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // fread returns 0 both at the end and on an error. Reading to the end before pclose also keeps
    // the tool from blocking on a full pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int w = pclose(p);
    // pclose gives a wait status, not the exit code; a tool killed by a signal has no exit code
    // and is reported as -1.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

std::string script(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / name;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before any command reads it.
    std::ofstream(path) << text;
    return "script '" + path.string() + "'";
}

TEST(KwoPages, ARingEditReachesTheEchoEngineAndAnInjectedMessageItsImage) {
    // Two frames, then one each for the move and the wheel: the wheel's frame is number 3 at 48
    // ms, where the message is stamped. Two more frames bring the count to 6 at 96 ms, and the
    // injected message changes the image without another frame.
    const ToolRun r = run(script("echo.txt",
                                 "engine echo\n"
                                 "start fixture\n"
                                 "set page=4 zone=2\n"
                                 "# the LEVEL ring of zone 2, one step up from 98\n"
                                 "frames 2\n"
                                 "move 83 328\n"
                                 "wheel 1\n"
                                 "frames 2\n"
                                 "peek 10 00 12 07\n"
                                 "inject F0 41 10 00 53 12 10 00 12 07 10 57 F7\n"
                                 "peek 10 00 12 07\n"
                                 "peek 10 00 08 03\n"
                                 "print\n"));
    EXPECT_EQ(r.status, 0);
    const std::string state =
        "6 96 state page=4 zone=2 picker=none osc_sel=0 filter_sel=0 synced=1 patch=36 "
        "run=none digest=";
    // 17 is the digest's 16 hex digits and the newline, so nothing may follow the state line.
    // Being an ASSERT, this also stops the test before the substr below when the text is not
    // found. The digest's value is left to ScriptRunEventsAndTheStateLine.
    ASSERT_EQ(r.out.size(), r.out.find(state) + state.size() + 17) << r.out;
    // One step up from 98 is 99, hex 63. The byte after it is the checksum: 10 + 00 + 12 + 07 + 63
    // is 140 in decimal, 12 modulo 128, and 128 - 12 = 116, hex 74.
    EXPECT_EQ(r.out.substr(0, r.out.find(state) + state.size()),
              "3 48 midi F0 41 10 00 53 12 10 00 12 07 63 74 F7\n"
              "6 96 peek 10 00 12 07 = 63\n"
              "6 96 peek 10 00 12 07 = 10\n"
              "6 96 peek 10 00 08 03 = unknown\n" +
                  state);
}

// A state the engine publishes within 350 ms of the pages' own edit is held
// back, not lost: it is offered again each frame, and once the edit is 350
// ms old the mirror takes it, so the next wheel step starts from the
// engine's value (0x10 + 1), not from the pages' own (0x63 + 1).
TEST(KwoPages, AnEngineChangeHeldBackAfterAnEditIsTakenLater) {
    // The edit falls in frame 3 at 48 ms, so its 350 ms are over at 398 ms. The 30 frames after
    // the injection run from 96 ms to 576 ms, which leaves the held state time to be taken before
    // the second wheel step in frame 36.
    const ToolRun r = run(script("held.txt",
                                 "engine echo\n"
                                 "start fixture\n"
                                 "set page=4 zone=2\n"
                                 "frames 2\n"
                                 "move 83 328\n"
                                 "wheel 1\n"
                                 "frames 2\n"
                                 "# another device sets LEVEL to 0x10, 64 ms after the edit\n"
                                 "inject F0 41 10 00 53 12 10 00 12 07 10 57 F7\n"
                                 "frames 30\n"
                                 "wheel 1\n"
                                 "frames 2\n"
                                 "peek 10 00 12 07\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "3 48 midi F0 41 10 00 53 12 10 00 12 07 63 74 F7\n"
              "36 576 midi F0 41 10 00 53 12 10 00 12 07 11 46 F7\n"
              "39 624 peek 10 00 12 07 = 11\n");
}

TEST(KwoPages, EnvelopeCommands) {
    const ToolRun env = run("env 0 0 0 0");
    EXPECT_EQ(env.status, 0);
    // Two kinds of line come out: six points of the drawn line as p and three handles as n. With
    // all four values at 0 each handle lies on one of the points.
    EXPECT_EQ(env.out,
              "p 0 0\np 0.07 1\np 0.14 0\np 0.28 0\np 0.35 0\np 1 0\n"
              "n 0.07 1\nn 0.14 0\nn 0.35 0\n");
    const ToolRun drag = run("env-drag 10 20 30 200 1 0 2");
    EXPECT_EQ(drag.status, 0);
    // The first and last values, 10 and 200, come through the drag unchanged, while the second and
    // third go from 20 and 30 to 0 and 127.
    EXPECT_EQ(drag.out, "10 0 127 200\n");
}

// One number per line. The word ghost becomes 1e9, far outside the range of a trace, so the
// separator keeps its place in the vector and can be checked by index. Any other text makes stod
// throw, which fails the calling test.
std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line == "ghost" ? 1e9 : std::stod(line));
    return out;
}

// The hero pictures against an independent reckoning in double precision
// (the 32-bit hash on wrapping arithmetic, the five detuned saws and the
// bar formula written again): a few points each.
TEST(KwoPages, HeroCommands) {
    const std::vector<double> supersaw = numbers_of(run("hero analog 11 10 7").out);
    // The first trace takes indexes 0 to 296, the separator 297 and the ghost trace 298 to 594, so
    // 298 + 101 below is point 101 of the ghost. The ASSERT guards those fixed indexes.
    ASSERT_EQ(supersaw.size(), 2 * 297u + 1);
    EXPECT_EQ(supersaw[297], 1e9);  // the ghost's line
    for (const auto& [i, want] :
         {std::pair{0, -1.0}, {99, 0.33783784}, {298, -0.99867717}, {298 + 101, 0.3661877}})
        EXPECT_NEAR(supersaw[size_t(i)], want, 2e-6) << i;
    EXPECT_EQ(numbers_of(run("hero analog 0 0 6").out).size(), 297u);  // no ghost below Fat 7
    const std::vector<double> bars = numbers_of(run("hero pcm 12").out);
    ASSERT_EQ(bars.size(), 148u);
    for (const auto& [k, want] :
         {std::pair{0, 0.02}, {1, 0.024781415}, {2, 0.084248459}, {70, 0.10950508}, {147, 0.02}})
        EXPECT_NEAR(bars[size_t(k)], want, 2e-6) << k;
    // Wave 0 is refused with status 2 rather than drawn as an empty picture.
    EXPECT_EQ(run("hero pcm 0").status, 2);
}

TEST(KwoPages, ZylaSpecs) {
    // The lines are tab separated: a name, the slot counted from 0, the lower and upper bound and
    // a value within them. The signed parameters have bounds on both sides of zero.
    const ToolRun kl = run("zyla-specs 16");
    EXPECT_EQ(kl.status, 0);
    EXPECT_EQ(kl.out,
              "CUTOFF\t0\t0\t127\t64\nRESONANCE\t1\t0\t127\t20\nENV MOD\t2\t-63\t63\t0\n"
              "DECAY\t3\t0\t127\t40\nACCENT\t4\t0\t127\t0\nKEY FOLLOW\t5\t-100\t100\t0\n"
              "LFO DEPTH\t6\t-63\t63\t0\nLEVEL\t7\t0\t127\t127\n");
    // A type without names of its own gets numbered ones. The first line is exactly 19 characters
    // with its newline, so only that line is compared.
    EXPECT_EQ(run("zyla-specs 99").out.substr(0, 19), "PARAM 1\t0\t0\t127\t64\n");
    // 256 is one more than a byte can hold, and it is refused instead of wrapping round to type 0.
    EXPECT_EQ(run("zyla-specs 256").status, 2);
}

TEST(KwoPages, Curve) {
    const ToolRun r = run("curve 0 0 0");
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // 97 points of the curve, then the marker's line. Stopping here on a short output keeps
    // lines[0] and lines[97] within the vector.
    ASSERT_EQ(lines.size(), 98u);
    // In numbers, 20 log10(0.6) is about -4.437, and (-4.437 + 30) / 48 gives 0.53256. The marker
    // must stand at the same height.
    EXPECT_EQ(lines[0], "0.532563");  // (20 log10(0.6) + 30) / 48 at the cutoff
    EXPECT_EQ(lines[97], "marker 0.532563");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(KwoPages, TableWriteAndSplitmix) {
    const std::vector<std::string> table = lines_of(run("table").out);
    // 179 entries of T, numbered 0 to 178, then 32 of U, numbered 0 to 31. The line index
    // therefore equals the T number, and a U number is the line index less 179.
    ASSERT_EQ(table.size(), 211u);
    EXPECT_EQ(table[0], "T 0 pass=0 scope=zone kind=Switch");
    EXPECT_EQ(table[26], "T 26 pass=2 scope=zone kind=Range -48 48");
    EXPECT_EQ(table[35], "T 35 pass=2 scope=zone kind=Choice 4");
    EXPECT_EQ(table[121], "T 121 pass=2 scope=zone kind=ZylaParam 3 1");
    EXPECT_EQ(table[139], "T 139 pass=1 scope=common kind=MatrixSource");
    EXPECT_EQ(table[178], "T 178 pass=2 scope=common kind=MatrixDepth 7 1");
    EXPECT_EQ(table[179], "U 0 pass=2 scope=common kind=Fixed");
    EXPECT_EQ(table[210], "U 31 pass=2 scope=common kind=Fixed");
    // Value 5 does not fit a switch and is written as 1. Zone 3 shows in the address as 13, that
    // is 10 + 3 in hex.
    EXPECT_EQ(run("write T 0 3 5").out, "midi F0 41 10 00 53 12 10 00 13 11 01 4B F7\nread 1\n");
    // -70 is held at the lower bound -63 and sent with 64 added, so the data byte is 01. The entry
    // is common to all zones, so zone 9 leaves no mark on the address.
    EXPECT_EQ(run("write T 141 9 -70").out, "midi F0 41 10 00 53 12 10 00 00 4C 01 23 F7\nread -63\n");
    // A wide value travels as four nibbles, high one first, with 32768 added: -1 becomes 32767,
    // hex 7FFF, sent as 07 0F 0F 0F.
    EXPECT_EQ(run("write U 16 0 -1").out, "midi F0 41 10 00 53 12 10 00 04 03 07 0F 0F 0F 35 F7\nread -1\n");
    // These are the widely published first outputs of SplitMix64 for seed 0, so a change in the
    // generator, and with it in every seeded roll, shows here.
    EXPECT_EQ(run("splitmix 0 3").out, "16294208416658607535\n7960286522194355700\n487617019471545679\n");
    // One case for each refusal: an index just past T's last entry, an unknown table, a zone past
    // 15, a negative seed and a missing count.
    for (const char* bad :
         {"write T 179 0 1", "write X 0 0 1", "write T 0 16 1", "splitmix -1 2", "splitmix 0"})
        EXPECT_EQ(run(bad).status, 2) << bad;
}

TEST(KwoPages, RollListsTheChangedEntriesZonesFirst) {
    // The same seed and amount must give the same text, so nothing but the arguments may feed the
    // roll.
    const ToolRun a = run("roll 77 0.5"), b = run("roll 77 0.5");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    // The lines in zone order, then index; the common ones last.
    std::vector<std::pair<int, int>> keys;
    bool commons = false;
    std::set<int> indexes;
    for (const std::string& line : lines_of(a.out)) {
        std::istringstream in(line);
        std::string t, zone;
        // With before and after both starting at 0, a line cut short fails the check that they
        // differ.
        int index = 0, before = 0, after = 0;
        in >> t >> index >> zone >> before >> after;
        EXPECT_EQ(t, "T");
        EXPECT_NE(before, after) << line;
        indexes.insert(index);
        if (zone == "-") {
            commons = true;
            // Common entries get key 16, one past the last zone, so a single sortedness check
            // covers both the order of zones and the commons coming last.
            keys.push_back({16, index});
        } else {
            EXPECT_FALSE(commons) << line;
            keys.push_back({std::stoi(zone), index});
        }
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(commons);
    // Without a catalog the oscillator types and PCM waves stay.
    for (const int i : {16, 17, 20, 21}) EXPECT_FALSE(indexes.count(i)) << i;
    // With amount 0 no entry changes, and since only changes are listed the output is empty.
    EXPECT_EQ(run("roll 77 0").out, "");
    // With one, the PCM waves come from its list.
    const std::filesystem::path catalog = std::filesystem::path(testing::TempDir()) / "waves.txt";
    std::ofstream(catalog) << "P One\nW 5 Five\nW 9 Nine\n";
    size_t waves = 0;
    for (const std::string& line : lines_of(run("roll 77 1 '" + catalog.string() + "'").out))
        if (line.starts_with("T 20 ") || line.starts_with("T 21 ")) {
            ++waves;
            EXPECT_TRUE(line.ends_with(" 5") || line.ends_with(" 9")) << line;
        }
    // Two wave entries in each of 16 zones. Only changed entries are listed, so 32 lines mean that
    // every one of them moved to wave 5 or 9.
    EXPECT_EQ(waves, 32u);
}

TEST(KwoPages, CoalesceAgainstTheZeroLayoutOrNothing) {
    // The lines are out of address order, one is written without spaces, and their checksum bytes
    // are all 00; the output is sorted and carries computed checksums.
    const std::string input =
        "F0 41 10 00 53 12 10 00 10 1B 70 00 F7\n"
        "F04110005312100010184100F7\n"
        "F0 41 10 00 53 12 10 00 00 4A 01 00 F7\n";
    // The command reads standard input, so the file is fed in by a shell redirection inside the
    // argument text.
    const auto coalesce = [&](const char* image) {
        const std::filesystem::path in = std::filesystem::path(testing::TempDir()) / "dt1.txt";
        std::ofstream(in) << input;
        return run(std::string("coalesce ") + image + " < '" + in.string() + "'").out;
    };
    // Addresses 18 and 1B of zone 0 leave a gap at 19 and 1A. The zero image knows those two bytes
    // as 00, so one message can span all four: 41 00 00 70. The common message is marked with a
    // dash and comes first.
    EXPECT_EQ(coalesce("zero"),
              "- F0 41 10 00 53 12 10 00 00 4A 01 25 F7\n"
              "0 F0 41 10 00 53 12 10 00 10 18 41 00 00 70 17 F7\n");
    // With nothing known about the gap the two bytes must not be invented, so the messages stay
    // apart, each with its own checksum.
    EXPECT_EQ(coalesce("empty"),
              "- F0 41 10 00 53 12 10 00 00 4A 01 25 F7\n"
              "0 F0 41 10 00 53 12 10 00 10 18 41 07 F7\n"
              "0 F0 41 10 00 53 12 10 00 10 1B 70 55 F7\n");
}

// FNV-1a 64 of the table's reads, as the state line's digest is described.
std::string digest(const SynthState& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    const auto add = [&](int32_t v) {
        // Each value goes in as four bytes, lowest first, whatever the host's byte order. The cast
        // to unsigned gives negative values a defined pattern: -1 is hashed as four bytes of FF.
        for (int i = 0; i < 4; ++i) h = (h ^ ((uint32_t(v) >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    };
    // The order is part of the hash: all zone entries of zone 0, then of zone 1 and so on, then
    // the common entries once, then the UNDO_FX ones. Reordering a table or these loops changes
    // every digest.
    for (uint8_t z = 0; z < 16; ++z)
        for (const random::Entry& e : random::TABLE)
            if (!e.common) add(e.read(s, z));
    for (const random::Entry& e : random::TABLE)
        if (e.common) add(e.read(s, 0));
    for (const random::Entry& e : random::UNDO_FX) add(e.read(s, 0));
    // Padding to 16 digits keeps the length fixed even when the hash has leading zeros.
    return kwo::strfmt("%016llx", static_cast<unsigned long long>(h));
}

TEST(KwoPages, ScriptRunEventsAndTheStateLine) {
    // Run 5 finishes against the echo engine, run 6 meets the stuck one, and 900 frames, 14.4 s,
    // give it time to run into its limits. Run 7 is still under way when a bank select and a
    // program change arrive.
    const ToolRun r = run(script("run.txt",
                                 "engine echo\n"
                                 "start fixture\n"
                                 "print\n"
                                 "mute settled\n"
                                 "run 5\n"
                                 "frames 14\n"
                                 "print\n"
                                 "engine stuck\n"
                                 "run 6\n"
                                 "frames 1\n"
                                 "print\n"
                                 "frames 900\n"
                                 "engine echo\n"
                                 "run 7\n"
                                 "frames 1\n"
                                 "inject B0 00 57 B0 20 00 C0 05\n"
                                 "frames 1\n"));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> events;
    // Keeps run events and state lines and drops the MIDI lines, whose number depends on what the
    // roll changed.
    for (const std::string& line : lines_of(r.out))
        if (line.find(" run") != std::string::npos || line.find(" state ") != std::string::npos)
            events.push_back(line);
    // The mirror is the echo engine's fixture state, then the roll's target.
    const SynthState fixture = pages_rig::EchoEngine(true, std::nullopt).current();
    const SynthState rolled = random::roll_patch(fixture, 5, 0.25f, nullptr);
    const std::string state =
        " state page=0 zone=0 picker=none osc_sel=0 filter_sel=0 synced=1 patch=36 run=";
    // The settled phase starts at 32 ms and lasts 150 ms, so it ends at the first frame from 182
    // ms on, which is frame 12 at 192 ms. The last line shows the mirror already holding the new
    // target while the run is still sending.
    const std::vector<std::string> echo = {
        "0 0" + state + "none digest=" + digest(fixture),
        "0 0 run phase=0",
        "0 0 run phase=1",
        "1 16 run phase=2",
        "2 32 run phase=3",
        "12 192 run-end verified=1 undo=0",
        "14 224" + state + "none digest=" + digest(rolled),
        "14 224 run phase=0",
        "14 224 run phase=1",
        "15 240" + state + "1 digest=" + digest(random::roll_patch(rolled, 6, 0.25f, nullptr)),
    };
    // Six more events follow: three of the stuck run and three of the cancelled one. The lambdas
    // below index them without a check of their own.
    ASSERT_EQ(events.size(), echo.size() + 6) << r.out;
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + ptrdiff_t(echo.size())), echo);
    // The stuck engine: verifying after the byte budget and 5 s, settling
    // 2 s later, the end unverified 150 ms after that.
    const auto ms = [&](size_t i) {
        // Takes the text after the first space; stol stops at the next one, so only the
        // milliseconds are read.
        return std::stol(events[echo.size() + i].substr(events[echo.size() + i].find(' ') + 1));
    };
    const auto text = [&](size_t i) {
        return events[echo.size() + i].substr(
            events[echo.size() + i].find(' ', events[echo.size() + i].find(' ') + 1) + 1);
    };
    EXPECT_EQ(text(0), "run phase=2");
    // Only a lower bound, as the time spent on the byte budget comes on top of the 5 s.
    EXPECT_GT(ms(0) - 224, 5000);
    EXPECT_EQ(text(1), "run phase=3");
    EXPECT_EQ(ms(1) - ms(0), 2000);
    EXPECT_EQ(text(2), "run-end verified=0 undo=0");
    // Nine frames are 144 ms, short of 150, so the end falls on the tenth, at 160.
    EXPECT_EQ(ms(2) - ms(1), 160);
    // A run cancelled by another patch.
    EXPECT_EQ(text(3), "run phase=0");
    EXPECT_EQ(text(4), "run phase=1");
    EXPECT_EQ(text(5), "run-cancel");
}

TEST(KwoPages, MatrixLabelsAndSections) {
    const std::vector<std::string> sources = lines_of(run("labels sources").out);
    // Numbers 0 to 108, one line each, so the line index is the source's number. The columns are
    // the number, a short label, a long one and a last number.
    ASSERT_EQ(sources.size(), 109u);
    EXPECT_EQ(sources[0], "0\tOFF\t\t0");
    EXPECT_EQ(sources[32], "32\tOFF\t\t0");
    EXPECT_EQ(sources[64], "64\tCC64\tHOLD PEDAL\t1");
    EXPECT_EQ(sources[102], "102\tTRIP-R\tTRIP RADIUS · NOT DRIVEN\t4");
    const std::vector<std::string> destinations = lines_of(run("labels destinations").out);
    ASSERT_EQ(destinations.size(), 79u);
    EXPECT_EQ(destinations[54], "54\tZYL2-PRM1\tZYLA 2 · PARAM 1\t8");
    // The search ignores case and looks inside the long label. A section's heading is printed only
    // when one of its entries matches.
    EXPECT_EQ(run("sections sources wheel").out, "# MIDI CC\n1\tCC01 · MOD WHEEL\n");
    EXPECT_EQ(run("sections destinations off").out, "-\n0\tOFF\n");
    EXPECT_EQ(run("sections destinations 'amp · p'").out, "# AMP\n71\tAMP · PAN LFO\n78\tAMP · PAN\n");
    const std::vector<std::string> all = lines_of(run("sections sources ''").out);
    // 108 entries and five heading lines; the dash that stands in for a heading on the first group
    // counts as one of them.
    ASSERT_EQ(all.size(), 108u + 5);
    EXPECT_EQ(all[0], "-");
    EXPECT_EQ(all[2], "# MIDI CC");
    // A search without a match is not an error: it just prints nothing, unlike the unknown list
    // and the missing argument below.
    EXPECT_EQ(run("sections sources nothing-matches").out, "");
    EXPECT_EQ(run("labels knobs").status, 2);
    EXPECT_EQ(run("sections").status, 2);
}

TEST(KwoPages, BadLinesExit2) {
    for (const char* text : {"bogus\n", "peek 10 00 12 07\n", "move 1\n", "engine echo drain=x\n",
                             "set zone=16\n", "wheel nan\n"}) {
        // A valid line comes first, so the refusal has to come from the script's second line,
        // after a frame has already run.
        const ToolRun r = run(script("bad.txt", std::string("frames 1\n") + text));
        EXPECT_EQ(r.status, 2) << text;
    }
    EXPECT_EQ(run("env 1 2 3").status, 2);
}

}  // namespace
