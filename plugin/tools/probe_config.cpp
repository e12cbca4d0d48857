// settings-dir, config-package, config-write PATH: the settings folder and
// "config.txt" as the plug-in finds them in this process's environment.
// Exit 0 with the answer on standard output, 1 when there is none (or the
// write was refused, with the reason on standard error), 2 for a wrong call.
#include <cstdio>

#include "plugin/config.h"
#include "probe.h"

namespace probe {

namespace config = kwo_plugin::config;

namespace {

// Runs `then(folder)` when the call has `count` arguments and there is a
// settings folder.
template <class F>
int in_folder(const Args& args, size_t count, const char* usage, F&& then) {
    if (args.size() != count) {
        std::fprintf(stderr, "usage: kwo-shell-probe %s\n", usage);
        return 2;
    }
    const auto dir = config::app_support_dir();
    if (!dir) {
        std::fprintf(stderr,
                     "kwo-shell-probe: no settings folder (neither XDG_DATA_HOME nor HOME is usable)\n");
        return 1;
    }
    return then(*dir);
}

}  // namespace

int settings_dir(const Args& args) {
    return in_folder(args, 0, "settings-dir", [](const std::filesystem::path& dir) {
        std::printf("%s\n", dir.c_str());
        return 0;
    });
}

int config_package(const Args& args) {
    return in_folder(args, 0, "config-package", [](const std::filesystem::path& dir) {
        const auto package = config::read_package(dir);
        if (!package) {
            std::fprintf(stderr, "kwo-shell-probe: no package in %s\n", (dir / config::CONFIG_FILE).c_str());
            return 1;
        }
        std::printf("%s\n", package->c_str());
        return 0;
    });
}

int config_write(const Args& args) {
    return in_folder(args, 1, "config-write PATH", [&](const std::filesystem::path& dir) {
        if (auto written = config::write_package(dir, args[0]); !written) {
            std::fprintf(stderr, "kwo-shell-probe: %s\n", written.error().display().c_str());
            return 1;
        }
        return 0;
    });
}

}  // namespace probe
