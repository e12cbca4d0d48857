#pragma once
// Runs a static SH-4 Linux executable on the interpreter as a user process:
// user mode, the start-up stack of argc and argv, and the three system calls
// the freestanding test programs use (write, exit, exit_group) served on
// TRAPA #0x10..#0x1F with the Linux SH convention (r3 = call number,
// r4.. = arguments, result in r0).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kwo/error.h"
#include "sh4/cpu.h"
#include "sh4/tools/flat_bus.h"

namespace sh4::tools {

// The stack occupies the 16 MiB below STACK_TOP, well clear of the P4 alias
// at 0x1F000000; programs must lie below it.
inline constexpr uint32_t STACK_TOP = 0x1E000000;
inline constexpr uint32_t STACK_SIZE = 0x01000000;
inline constexpr uint32_t PROGRAM_LIMIT = STACK_TOP - STACK_SIZE;

inline constexpr uint32_t FPSCR_AT_ENTRY = 0x00080000;  // PR = 1: gcc's -m4 code assumes double precision

inline constexpr uint32_t SYS_EXIT = 1;
inline constexpr uint32_t SYS_WRITE = 4;
inline constexpr uint32_t SYS_EXIT_GROUP = 252;

struct RunOutcome {
    enum class Kind : uint8_t {
        Exited,   // the program called exit or exit_group
        Stopped,  // a guest fault or an unsupported call; message says which
    };
    Kind kind = Kind::Stopped;
    int status = 0;  // the exit status when Exited
    std::string message;
};

class GuestProcess {
  public:
    // Loads the executable; argv[0] is the program's name. Output written by
    // the guest to fd 1 and 2 goes to out_fd and err_fd.
    static kwo::Result<std::unique_ptr<GuestProcess>> create(std::span<const uint8_t> elf,
                                                             const std::vector<std::string>& argv, int out_fd,
                                                             int err_fd);

    // Runs until the program exits or stops.
    RunOutcome run();

    const Cpu& cpu() const { return cpu_; }
    FlatBus& bus() { return bus_; }

  private:
    GuestProcess(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {}
    kwo::Status set_up_stack(const std::vector<std::string>& argv);
    // Serves the TRAPA at pc; returns true when the program is finished.
    bool system_call(uint8_t imm, uint32_t pc, RunOutcome& outcome);
    int32_t sys_write(uint32_t fd, uint32_t buf, uint32_t len);
    RunOutcome bus_fault(uint32_t pc) const;
    RunOutcome guest_fault(const Exception& e, uint32_t pc, bool in_slot, uint32_t branch_pc) const;

    Cpu cpu_;
    FlatBus bus_;
    int out_fd_;
    int err_fd_;
};

// "illegal instruction", "read address error" ...
const char* exception_name(ExceptionKind kind);

}  // namespace sh4::tools
