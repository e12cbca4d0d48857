#pragma once
// What the plug-in core's tests share: a temporary folder, environment
// variables set for the length of a test, and a settings folder of the
// test's own with no package configured and no performance log.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plugin_test {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kwo-plugin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

  private:
    fs::path path_;
};

// Sets (or, with none, unsets) environment variables, and puts the old
// values back at the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A settings folder of the test's own ("{temp}/KWO Emulator", not created),
// no KWO_PACKAGE, and the performance log off.
struct SettingsEnv {
    SettingsEnv() {
        env.set("XDG_DATA_HOME", data_home.path().string()).set("KWO_PACKAGE", std::nullopt).set("KWO_PERF_LOG", "0");
    }
    fs::path settings() const { return data_home / "KWO Emulator"; }

    TempDir data_home;
    ScopedEnv env;
};

#ifdef KWO_SHELL_PROBE_EXE
// kwo-shell-probe run with `args` (shell words), `in` on its standard input,
// in this process's environment.
struct ProbeRun {
    int status = -1;
    std::string out, err;
};
inline ProbeRun run_probe(const std::string& args, const std::string& in = {}) {
    TempDir dir;
    const fs::path in_file = dir / "in", out_file = dir / "out", err_file = dir / "err";
    std::ofstream(in_file, std::ios::binary) << in;
    const std::string line = "'" + std::string(KWO_SHELL_PROBE_EXE) + "' " + args + " <'" + in_file.string() +
                             "' >'" + out_file.string() + "' 2>'" + err_file.string() + "'";
    const int raw = std::system(line.c_str());
    const auto read = [](const fs::path& p) {
        std::ostringstream text;
        text << std::ifstream(p, std::ios::binary).rdbuf();
        return text.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(out_file), read(err_file)};
}
#endif

}  // namespace plugin_test
