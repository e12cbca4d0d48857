// Guest instructions per second of the interpreter on CPU-heavy corpus
// programs (run as user processes over the flat-RAM bus), and the same
// binary's wall time under qemu-sh4 in the same run, as a ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sh4/tools/elf_loader.h"
#include "sh4/tools/guest_process.h"

namespace {

struct Program {
    const char* elf;     // in the corpus build folder
    const char* rounds;  // the program's repeat count: about 10^8 instructions
};

constexpr Program PROGRAMS[] = {
    {"crc-O2.elf", "100"},
    {"sort-O2.elf", "33"},
};

// Wall time of one run under qemu-sh4 with output discarded; negative when it
// could not be run or did not exit with `status`.
double qemu_seconds(const std::string& elf, const char* rounds, int status) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(KWO_SH4_QEMU, KWO_SH4_QEMU, elf.c_str(), rounds, static_cast<char*>(nullptr));
        _exit(127);
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) return -1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != status) return -1;
    return s;
}

void BM_Interpreter(benchmark::State& state) {
    const Program& program = PROGRAMS[state.range(0)];
    const std::string path = std::string(KWO_SH4_CORPUS_DIR) + "/" + program.elf;
    state.SetLabel(program.elf);
    auto file = sh4::tools::read_file(path);
    if (!file) {
        state.SkipWithError(file.error().display().c_str());
        return;
    }
    const int null = open("/dev/null", O_WRONLY);
    uint64_t instructions = 0;
    double ours = 0, qemu = 0;
    int runs = 0;
    // The iteration time is the interpreter's run alone (manual time): the
    // set-up and the qemu-sh4 run beside it are not counted.
    for (auto _ : state) {
        auto process = sh4::tools::GuestProcess::create(*file, {program.elf, program.rounds}, null, null);
        if (!process) {
            state.SkipWithError(process.error().display().c_str());
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const sh4::tools::RunOutcome outcome = (*process)->run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        ours += s;
        instructions += (*process)->cpu().instructions;
        if (outcome.kind != sh4::tools::RunOutcome::Kind::Exited) {
            state.SkipWithError(outcome.message.c_str());
            break;
        }
        const double q = qemu_seconds(path, program.rounds, outcome.status);
        if (q < 0) {
            state.SkipWithError("qemu-sh4 could not run the program, or its exit status differs");
            break;
        }
        qemu += q;
        ++runs;
    }
    if (null >= 0) close(null);
    if (runs == 0) return;
    state.counters["guest_ips"] = double(instructions) / ours;
    state.counters["instructions"] = double(instructions) / runs;
    state.counters["qemu_s"] = qemu / runs;
    state.counters["ours_s"] = ours / runs;
    // How many times longer the interpreter takes than qemu-sh4 for the same binary.
    state.counters["time_vs_qemu"] = ours / qemu;
}

BENCHMARK(BM_Interpreter)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
