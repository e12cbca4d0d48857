/*
 * Sets up a guest program in flat memory and interprets it until it exits or has to stop. Creation
 * loads the executable, builds the initial stack and sets the registers, and must succeed before
 * the run loop can start from the stored PC. The loop steps the CPU against the bus, hands traps
 * to the system call code, and turns faults into a message in the outcome. Bus faults are not
 * reported by the access itself: the bus remembers the first one and the loop asks for it later.
 */
#include "sh4/tools/guest_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sh4/tools/elf_loader.h"

namespace sh4::tools {
namespace {

constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;
constexpr uint32_t P4_ALIAS = 0x1F000000;
constexpr int32_t LINUX_EBADF = 9;
constexpr int32_t LINUX_EFAULT = 14;

// Names of the calls a libc start-up or a stray program is likely to make,
// for the message when one arrives.
struct CallName {
    uint32_t number;
    const char* name;
};
// Used only to word the message for a refused call; adding an entry here does not make the call
// work.
constexpr CallName CALL_NAMES[] = {
    {3, "read"},       {5, "open"},      {6, "close"},          {45, "brk"},
    {54, "ioctl"},     {90, "mmap"},     {91, "munmap"},        {122, "uname"},
    {125, "mprotect"}, {146, "writev"},  {174, "rt_sigaction"}, {175, "rt_sigprocmask"},
    {192, "mmap2"},    {197, "fstat64"},
};

const char* call_name(uint32_t number) {
    for (const CallName& c : CALL_NAMES)
        if (c.number == number) return c.name;
    return "unknown";
}

}  // namespace

const char* exception_name(ExceptionKind kind) {
    switch (kind) {
        case ExceptionKind::Trap:
            return "trap";
        case ExceptionKind::GeneralIllegal:
            return "illegal instruction";
        case ExceptionKind::SlotIllegal:
            return "illegal slot instruction";
        case ExceptionKind::FpuDisabled:
            return "FPU disabled";
        case ExceptionKind::SlotFpuDisabled:
            return "FPU disabled in a delay slot";
        case ExceptionKind::ReadAddressError:
            return "read address error";
        case ExceptionKind::WriteAddressError:
            return "write address error";
    }
    // Reached only by a value outside the cases above; with no default label, a compiler can warn
    // when a new kind is left out.
    return "unknown exception";
}

kwo::Result<std::unique_ptr<GuestProcess>> GuestProcess::create(std::span<const uint8_t> elf,
                                                                const std::vector<std::string>& argv,
                                                                int out_fd, int err_fd) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<GuestProcess> p(new GuestProcess(out_fd, err_fd));
    if (!p->bus_.ok()) return kwo::fail("cannot reserve %u MiB of guest memory", FlatBus::SIZE >> 20);
    // PROGRAM_LIMIT is the bottom of the stack area, so no accepted segment can overlap the stack
    // written next.
    auto image = load_elf(elf, p->bus_.data(), PROGRAM_LIMIT);
    if (!image) return std::unexpected(image.error());
    if (auto s = p->set_up_stack(argv); !s) return std::unexpected(s.error());
    Cpu& cpu = p->cpu_;
    cpu.set_sr(0);  // user mode, bank 0, no interrupt mask
    cpu.fpscr = FPSCR_AT_ENTRY;
    cpu.pc = image->entry;
    return p;
}

// The Linux start-up stack: argc, the argv pointers, a null, an empty
// environment and an empty auxiliary vector, with the strings above them.
kwo::Status GuestProcess::set_up_stack(const std::vector<std::string>& argv) {
    uint8_t* mem = bus_.data();
    size_t strings = 0;
    for (const std::string& a : argv) strings += a.size() + 1;
    // Strings may take at most half of the 16 MiB stack area, terminators included.
    if (strings > STACK_SIZE / 2) return kwo::fail("arguments too long (%zu bytes)", strings);
    // The strings end exactly at STACK_TOP. For "a.elf" and "x" they take 6 + 2 = 8 bytes, so the
    // pointers are 0x1DFFFFF8 and 0x1DFFFFFE.
    uint32_t at = STACK_TOP - uint32_t(strings);
    std::vector<uint32_t> pointers;
    for (const std::string& a : argv) {
        pointers.push_back(at);
        std::memcpy(mem + at, a.c_str(), a.size() + 1);
        at += uint32_t(a.size() + 1);
    }
    std::vector<uint32_t> words;
    words.push_back(uint32_t(argv.size()));
    words.insert(words.end(), pointers.begin(), pointers.end());
    words.push_back(0);  // end of argv
    words.push_back(0);  // empty environment
    words.push_back(0);  // AT_NULL
    words.push_back(0);
    // Rounding down aligns the stack pointer to 8 bytes and can only widen the gap below the
    // strings. In the two-argument example, seven words take 28 bytes, giving 0x1DFFFFDC, which
    // rounds to 0x1DFFFFD8.
    uint32_t sp = (STACK_TOP - uint32_t(strings) - uint32_t(words.size() * 4)) & ~7u;
    for (size_t i = 0; i < words.size(); ++i) std::memcpy(mem + sp + 4 * i, &words[i], 4);
    cpu_.r[15] = sp;
    return {};
}

// The loop keeps PC in a local and writes it back whenever it leaves: user
// code cannot reach RTE or exception entry, the only other writers of PC.
// A bus fault is checked on every branch and system call; straight-line code
// between them is finite, so a faulting program stops soon after the access.
RunOutcome GuestProcess::run() {
    RunOutcome outcome;
    uint32_t pc = cpu_.pc;
    for (;;) {
        const Outcome r = cpu_.exec_one(bus_, pc, false);
        if (r) [[likely]] {
            if (r->kind == Flow::Kind::Next) [[likely]] {
                pc += 2;
                continue;
            }
            if (r->kind == Flow::Kind::Delayed) {
                // The slot instruction runs before PC moves to the target, which was already
                // computed by the branch, so a register changed in the slot does not alter the
                // destination.
                const Outcome slot = cpu_.exec_one(bus_, pc + 2, true);
                if (!slot) [[unlikely]] {
                    // A failure in the slot leaves PC at the branch, while the message names the
                    // slot's own address.
                    cpu_.pc = pc;
                    if (bus_.faulted()) return bus_fault(pc + 2);
                    return guest_fault(slot.error(), pc + 2, true, pc);
                }
            }
            // Saved because pc is about to become the target, and a fault is reported against the
            // branch that ended the straight run.
            const uint32_t from = pc;
            pc = r->target;
            if (bus_.faulted()) [[unlikely]] {
                cpu_.pc = pc;
                return bus_fault(from);
            }
            continue;
        }
        // Stored before any return below, so the CPU state shows the instruction that stopped the
        // program; for an exit call that is the TRAPA itself.
        cpu_.pc = pc;
        if (bus_.faulted()) return bus_fault(pc);  // the earlier fault is the cause
        if (r.error().kind != ExceptionKind::Trap) return guest_fault(r.error(), pc, false, 0);
        if (system_call(uint8_t(r.error().payload), pc, outcome)) return outcome;
        // A served call resumes after the two-byte TRAPA.
        pc += 2;
        cpu_.pc = pc;
    }
}

// The access happened at some point since the previous check, so pc marks where the fault was
// noticed, not necessarily the instruction that caused it.
RunOutcome GuestProcess::bus_fault(uint32_t pc) const {
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::Stopped;
    outcome.message =
        kwo::strfmt("%s of on-chip address 0x%08X before pc 0x%08X, outside a user program's memory",
                    bus_.fault_was_write() ? "write" : "read", bus_.fault_address(), pc);
    return outcome;
}

bool GuestProcess::system_call(uint8_t imm, uint32_t pc, RunOutcome& outcome) {
    // Stopped is the preset, so only the exit calls have to change it; after a served write the
    // loop goes on and the outcome is not returned.
    outcome.kind = RunOutcome::Kind::Stopped;
    // Only the high half of the immediate counts: 0x10 and 0x13 are both accepted, 0x20 is not.
    if ((imm & 0xF0) != 0x10) {
        outcome.message = kwo::strfmt("trapa #0x%02X at pc 0x%08X is not a system call", imm, pc);
        return true;
    }
    const uint32_t number = cpu_.r[3];
    switch (number) {
        case SYS_WRITE:
            // Errors reach the guest as negative numbers in r0: a bad descriptor gives -9, seen as
            // 0xFFFFFFF7.
            cpu_.r[0] = uint32_t(sys_write(cpu_.r[4], cpu_.r[5], cpu_.r[6]));
            return false;
        case SYS_EXIT:
        case SYS_EXIT_GROUP:
            outcome.kind = RunOutcome::Kind::Exited;
            // Only the low byte survives, so exit(256) reports 0 and exit(-1) reports 255.
            outcome.status = int(cpu_.r[4] & 0xFF);
            return true;
        default:
            outcome.message =
                kwo::strfmt("unsupported system call %u (%s) at pc 0x%08X", number, call_name(number), pc);
            return true;
    }
}

int32_t GuestProcess::sys_write(uint32_t fd, uint32_t buf, uint32_t len) {
    int host_fd = fd == 1 ? out_fd_ : fd == 2 ? err_fd_ : -1;
    if (host_fd < 0) return -LINUX_EBADF;
    // Tested before the address, so an empty write succeeds whatever buf holds.
    if (len == 0) return 0;
    // The buffer must lie in plain memory: not in P4 nor its alias.
    const uint32_t phys = buf & PHYS_MASK;
    // The alias test comes before the subtraction, which therefore cannot wrap. A buffer at
    // physical 0x1EFFFFF0 may be 16 bytes long; 17 gives EFAULT.
    if (buf >= 0xE0000000 || phys >= P4_ALIAS || len > P4_ALIAS - phys) return -LINUX_EFAULT;
    const uint8_t* p = bus_.data() + phys;
    uint32_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(host_fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already written take precedence over the error: if 4096 of 8192 went out
            // before the failure, the guest sees 4096.
            return done > 0 ? int32_t(done) : -int32_t(errno);
        }
        done += uint32_t(n);
    }
    // The range check keeps len at or below 0x1F000000, so the count cannot turn negative.
    return int32_t(done);
}

RunOutcome GuestProcess::guest_fault(const Exception& e, uint32_t pc, bool in_slot,
                                     uint32_t branch_pc) const {
    RunOutcome outcome;
    outcome.kind = RunOutcome::Kind::Stopped;
    outcome.message = kwo::strfmt("%s at pc 0x%08X", exception_name(e.kind), pc);
    // Only for address errors is the payload printed as an address; for a trap it is the TRAPA
    // immediate.
    if (e.kind == ExceptionKind::ReadAddressError || e.kind == ExceptionKind::WriteAddressError)
        outcome.message += kwo::strfmt(" (address 0x%08X)", e.payload);
    if (in_slot) outcome.message += kwo::strfmt(", in the delay slot of the branch at 0x%08X", branch_pc);
    return outcome;
}

}  // namespace sh4::tools
