#pragma once
// kwo-editor-shot run by a test under the test program's X server, in a
// settings folder of the test's own whose release check is off.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/tests/support.h"
#include "plugin/tests/window/x11/x11_fixture.h"

namespace shot_test {

namespace fs = std::filesystem;

struct ShotRun {
    int status = -1;
    std::string out, err;
    // The first line starting with `key` and a space, without it.
    std::optional<std::string> line(const std::string& key) const {
        const auto all = lines(key);
        return all.empty() ? std::nullopt : std::optional(all.front());
    }
    std::vector<std::string> lines(const std::string& key) const {
        std::vector<std::string> found;
        std::istringstream in(out);
        std::string l;
        while (std::getline(in, l))
            if (l.rfind(key + " ", 0) == 0) found.push_back(l.substr(key.size() + 1));
        return found;
    }
};

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// `settings_folder` gets an update.txt that turns the release check off.
inline void quiet(const fs::path& settings_folder) {
    fs::create_directories(settings_folder);
    std::ofstream(settings_folder / "update.txt") << "enabled = false\n";
}

// Runs the tool with `args` (shell words), its output kept in `dir`.
inline ShotRun run_shot(const fs::path& dir, const std::string& args) {
    const fs::path out = dir / "out", err = dir / "err";
    const std::string line =
        "'" + std::string(KWO_EDITOR_SHOT_EXE) + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(line.c_str());
    const auto read = [](const fs::path& p) {
        std::ostringstream text;
        text << std::ifstream(p, std::ios::binary).rdbuf();
        return text.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out), read(err)};
}

}  // namespace shot_test
