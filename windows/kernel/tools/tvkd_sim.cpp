// tvkd-sim [--cpus N] [FILE]: loads the driver on a fresh simulated kernel and
// runs the commands of FILE (or standard input), one a line, printing each
// answer. At the end every handle closes as its process exits, every unit is
// unplugged and the driver unloaded; the end checks then print "end ok", or
// one "end leak: WHAT" line per finding and the tool exits 1. A bad command
// exits 2; a violation of the NT interface prints its message on standard
// error and exits 3.
//
// Commands (numbers decimal or 0x hex; '#' and blank lines are ignored):
//   plug [fail=thread] [fail=pool:N]      -> plug P status=0xSSSSSSSS
//   unplug P                              -> unplug P status=...
//   open H PATH / close H                 -> open H status=... / close H status=...
//   ioctl H CODE [len=BYTES] [WORD...]    -> ioctl H 0xCCCCCCCC status=... info=N W0 W1 ...
//   process N / exit N                    -> process N / exit N status=...
//   link LINK TARGET / unlink LINK        -> link LINK status=... / unlink LINK status=...
//   names                                 -> device NAME, link NAME -> TARGET ..., names end
//   pool                                  -> pool 'TAG' blocks=N bytes=N ..., pool end
//   shutdown                              -> shutdown status=... devices=N
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "windows/kernel/tools/sim_session.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: tvkd-sim [--cpus N] [FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 1;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--cpus" && i + 1 < argc) {
            std::optional<uint64_t> count = tvkd_sim::parse_number(argv[++i]);
            if (!count || *count < 1 || *count > 64) {
                std::fprintf(stderr, "tvkd-sim: --cpus takes a count of 1 to 64\n");
                return 2;
            }
            cpus = static_cast<int>(*count);
        } else if (!path && arg.size() > 0 && arg[0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    std::ifstream file;
    if (path) {
        file.open(path);
        if (!file) {
            std::fprintf(stderr, "tvkd-sim: cannot read %s\n", path);
            return 2;
        }
    }
    std::istream& input = path ? static_cast<std::istream&>(file) : std::cin;

    tvkd_sim::Session session(cpus);
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        std::vector<std::string> answer;
        std::optional<std::string> error = session.run(line, answer);
        for (const std::string& text : answer) {
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
        if (error) {
            std::fprintf(stderr, "tvkd-sim: line %d: %s\n", number, error->c_str());
            return 2;
        }
    }
    std::vector<std::string> end = session.finish();
    for (const std::string& text : end) {
        std::printf("%s\n", text.c_str());
    }
    return end.size() == 1 && end[0] == "end ok" ? 0 : 1;
}
