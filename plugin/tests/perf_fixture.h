#pragma once
// What the performance log's tests share: a temporary settings folder named
// by XDG_DATA_HOME for the length of one test, an empty line queue at its
// start, small file helpers and the forms of the log's lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/config.h"
#include "plugin/perf.h"
#include "plugin/tests/support.h"

namespace perf_test {

namespace fs = std::filesystem;

// Each test: XDG_DATA_HOME is a fresh temporary folder (removed afterwards),
// whose settings folder `settings()` does not exist until `make_settings()`,
// and the process-wide line queue starts empty.
class PerfTest : public ::testing::Test {
  protected:
    PerfTest() {
        env_.set("XDG_DATA_HOME", root_.path().string());
        (void)kwo_plugin::perf::take_lines();
    }
    ~PerfTest() override { (void)kwo_plugin::perf::take_lines(); }

    fs::path settings() const { return root_ / kwo_plugin::config::FOLDER_NAME; }
    fs::path log_path() const { return settings() / kwo_plugin::perf::LOG_FILE; }
    fs::path make_settings() const {
        fs::create_directories(settings());
        return settings();
    }
    plugin_test::ScopedEnv& env() { return env_; }

  private:
    plugin_test::TempDir root_;
    plugin_test::ScopedEnv env_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of `text`, each without its line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line forms of the log; "N" a fixed-point number, "C" a count.
// clang-format off
inline const std::string N0 = R"(-?\d+)";
inline const std::string N1 = R"(-?\d+\.\d)";
inline const std::string N2 = R"(-?\d+\.\d\d)";
inline const std::string N3 = R"(\d+\.\d{3})";
inline const std::string C = R"(\d+)";
inline const std::regex BLOCK_LINE("t=" + C + " calls/s=" + N0 + " frames/s=" + N0 + " block=" + C + R"(\.\.)" + C +
    " avg=" + N1 + "us max=" + N1 + "us over_budget=" + C + " worst=" + N0 + "% max_gap=" + N2 + "ms gap_worst=" + N0 +
    "% events/s=" + N0 + " max_events=" + C + " max_exchange=" + N1 + "us max_midi=" + N1 + "us max_render=" + N1 + "us");
inline const std::regex THREADS_LINE("t=" + N3 + " threads -");
inline const std::regex ENGINE_LINE("t=" + N3 + " engine speed=" + N2 + "x busy=" + N0 + "% run_mhz=" + N0 +
    " interp=" + N1 + "% skip=" + N1 + "% jit_compiled=\\+" + C + " total=" + C + " underrun_frames=\\+" + C +
    " produced=\\+" + C + " dsp_interp=\\+" + C + " dsp_native=\\+" + C + " dsp_compiles=\\+" + C + " dsp_failed=\\+" + C);
inline const std::regex GATE_LINE("t=" + N3 + " dsp gate: .*");
inline const std::regex REFRESH_LINE("t=" + N3 + " refresh (ok|failed) wall=" + N1 + "ms encode=" + N1 + "ms wait=" +
    N1 + "ms delta=" + N1 + "ms payload=" + N1 + "MB delta=" + N1 + "KB minflt=\\+" + C + " majflt=\\+" + C +
    " peak_rss=\\+" + N1 + "MB");
// clang-format on

}  // namespace perf_test
