// kwo-pages from the command line: a script over the echo engine, the
// envelope commands and the refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun run(const std::string& args) {
    ToolRun r;
    FILE* p = popen((std::string("'") + KWO_PAGES_TOOL + "' " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

std::string script(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / name;
    std::ofstream(path) << text;
    return "script '" + path.string() + "'";
}

TEST(KwoPages, ARingEditReachesTheEchoEngineAndAnInjectedMessageItsImage) {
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
    EXPECT_EQ(r.out,
              "3 48 midi F0 41 10 00 53 12 10 00 12 07 63 74 F7\n"
              "6 96 peek 10 00 12 07 = 63\n"
              "6 96 peek 10 00 12 07 = 10\n"
              "6 96 peek 10 00 08 03 = unknown\n"
              "6 96 state page=4 zone=2 picker=none osc_sel=0 filter_sel=0 synced=1 patch=36\n");
}

TEST(KwoPages, EnvelopeCommands) {
    const ToolRun env = run("env 0 0 0 0");
    EXPECT_EQ(env.status, 0);
    EXPECT_EQ(env.out,
              "p 0 0\np 0.07 1\np 0.14 0\np 0.28 0\np 0.35 0\np 1 0\n"
              "n 0.07 1\nn 0.14 0\nn 0.35 0\n");
    const ToolRun drag = run("env-drag 10 20 30 200 1 0 2");
    EXPECT_EQ(drag.status, 0);
    EXPECT_EQ(drag.out, "10 0 127 200\n");
}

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
    EXPECT_EQ(run("hero pcm 0").status, 2);
}

TEST(KwoPages, ZylaSpecs) {
    const ToolRun kl = run("zyla-specs 16");
    EXPECT_EQ(kl.status, 0);
    EXPECT_EQ(kl.out,
              "CUTOFF\t0\t0\t127\t64\nRESONANCE\t1\t0\t127\t20\nENV MOD\t2\t-63\t63\t0\n"
              "DECAY\t3\t0\t127\t40\nACCENT\t4\t0\t127\t0\nKEY FOLLOW\t5\t-100\t100\t0\n"
              "LFO DEPTH\t6\t-63\t63\t0\nLEVEL\t7\t0\t127\t127\n");
    EXPECT_EQ(run("zyla-specs 99").out.substr(0, 19), "PARAM 1\t0\t0\t127\t64\n");
    EXPECT_EQ(run("zyla-specs 256").status, 2);
}

TEST(KwoPages, Curve) {
    const ToolRun r = run("curve 0 0 0");
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 98u);
    EXPECT_EQ(lines[0], "0.532563");  // (20 log10(0.6) + 30) / 48 at the cutoff
    EXPECT_EQ(lines[97], "marker 0.532563");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(KwoPages, MatrixLabelsAndSections) {
    const std::vector<std::string> sources = lines_of(run("labels sources").out);
    ASSERT_EQ(sources.size(), 109u);
    EXPECT_EQ(sources[0], "0\tOFF\t\t0");
    EXPECT_EQ(sources[32], "32\tOFF\t\t0");
    EXPECT_EQ(sources[64], "64\tCC64\tHOLD PEDAL\t1");
    EXPECT_EQ(sources[102], "102\tTRIP-R\tTRIP RADIUS · NOT DRIVEN\t4");
    const std::vector<std::string> destinations = lines_of(run("labels destinations").out);
    ASSERT_EQ(destinations.size(), 79u);
    EXPECT_EQ(destinations[54], "54\tZYL2-PRM1\tZYLA 2 · PARAM 1\t8");
    EXPECT_EQ(run("sections sources wheel").out, "# MIDI CC\n1\tCC01 · MOD WHEEL\n");
    EXPECT_EQ(run("sections destinations off").out, "-\n0\tOFF\n");
    EXPECT_EQ(run("sections destinations 'amp · p'").out, "# AMP\n71\tAMP · PAN LFO\n78\tAMP · PAN\n");
    const std::vector<std::string> all = lines_of(run("sections sources ''").out);
    ASSERT_EQ(all.size(), 108u + 5);
    EXPECT_EQ(all[0], "-");
    EXPECT_EQ(all[2], "# MIDI CC");
    EXPECT_EQ(run("sections sources nothing-matches").out, "");
    EXPECT_EQ(run("labels knobs").status, 2);
    EXPECT_EQ(run("sections").status, 2);
}

TEST(KwoPages, BadLinesExit2) {
    for (const char* text : {"bogus\n", "peek 10 00 12 07\n", "move 1\n", "engine echo drain=x\n",
                             "set zone=16\n", "wheel nan\n"}) {
        const ToolRun r = run(script("bad.txt", std::string("frames 1\n") + text));
        EXPECT_EQ(r.status, 2) << text;
    }
    EXPECT_EQ(run("env 1 2 3").status, 2);
}

}  // namespace
