// sh4-run: runs a static little-endian SH-4 Linux executable on the
// interpreter, as a user process with write, exit and exit_group.
//
//   sh4-run [--stats] program.elf [arguments...]
//
// The exit status is the program's. When the program stops on a guest fault
// or an unsupported system call, a message naming it goes to standard error
// and the status is 125; a file that cannot be loaded gives 126.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sh4/tools/elf_loader.h"
#include "sh4/tools/guest_process.h"

namespace {

constexpr int STATUS_STOPPED = 125;
constexpr int STATUS_LOAD_FAILED = 126;
constexpr int STATUS_USAGE = 2;

int usage() {
    std::fprintf(stderr, "usage: sh4-run [--stats] program.elf [arguments...]\n");
    return STATUS_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    bool stats = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--stats") == 0) {
            stats = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            std::fprintf(stderr, "sh4-run: unknown option %s\n", argv[i]);
            return usage();
        }
    }
    if (i >= argc) return usage();
    const std::string path = argv[i];
    std::vector<std::string> guest_argv(argv + i, argv + argc);

    auto file = sh4::tools::read_file(path);
    if (!file) {
        std::fprintf(stderr, "sh4-run: %s\n", file.error().display().c_str());
        return STATUS_LOAD_FAILED;
    }
    auto process = sh4::tools::GuestProcess::create(*file, guest_argv, STDOUT_FILENO, STDERR_FILENO);
    if (!process) {
        std::fprintf(stderr, "sh4-run: %s: %s\n", path.c_str(), process.error().display().c_str());
        return STATUS_LOAD_FAILED;
    }
    const auto start = std::chrono::steady_clock::now();
    const sh4::tools::RunOutcome outcome = (*process)->run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stats) {
        const uint64_t n = (*process)->cpu().instructions;
        std::fprintf(stderr, "sh4-run: %llu instructions in %.3f s, %.1f million instructions/s\n",
                     static_cast<unsigned long long>(n), seconds,
                     seconds > 0 ? double(n) / seconds / 1e6 : 0.0);
    }
    if (outcome.kind == sh4::tools::RunOutcome::Kind::Stopped) {
        std::fprintf(stderr, "sh4-run: %s: stopped: %s\n", path.c_str(), outcome.message.c_str());
        return STATUS_STOPPED;
    }
    return outcome.status;
}
