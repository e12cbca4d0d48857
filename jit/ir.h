#pragma once
// The code-generation layer under the region compiler: a code module that
// owns compiled functions, and the builder of one function, on asmjit's
// x86-64 compiler (scalar SSE2 only).
//
// Values are asmjit virtual registers or immediates. A guest register cached
// for a whole function is one virtual register; reading it hands out a copy,
// so a value never changes under its user when the register is redefined.
// Every virtual register is made with a name ("t" for temporaries): the
// builder formats a name for each unnamed one, a measurable part of a build.
//
// A broken invariant of the code generator throws `Panic`; it never leaves
// the jit library: the build's callers turn it into a failed build.
#include <asmjit/x86.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "kwo/error.h"

namespace sh4_jit::ir {

struct Panic {
    std::string message;
};

// Throws a broken invariant of the code generator with its fixed message.
[[noreturn]] void panic(std::string message);

// The error text of a failed build that panicked.
inline constexpr const char* PANICKED = "code generation panicked";

// The first error asmjit reports while a function is built.
class Errors : public asmjit::ErrorHandler {
  public:
    void handleError(asmjit::Error err, const char* message, asmjit::BaseEmitter* origin) override;
    bool failed() const { return !text.empty(); }
    std::string text;
};

// The signature of every compiled function: the run context's address in,
// the next function's address (or 0) out.
using CompiledSig = asmjit::FuncSignatureT<std::uint64_t, std::uint64_t>;
// The step callback's: run context and guest address in, status out.
using StepSig = asmjit::FuncSignatureT<std::uint32_t, std::uint64_t, std::uint32_t>;

class Function;

// The offset in the run context of the count of hand-overs from one compiled
// function to the next, which the code that hands over increments.
inline constexpr std::int32_t CTX_HANDOVERS = 0x60;

// Merges short-lived register copies into the registers they copy where no
// instruction can tell the difference (the guest-register cache copies on
// every read and write); `Module::define` runs it before code generation.
void coalesce_copies(asmjit::x86::Compiler& cc);

// An in-memory code module: the compiled functions with their declared names.
class Module {
  public:
    // The address the imported step function "sh4_jit_step" resolves to.
    explicit Module(std::uint64_t step_address) : step_address_(step_address) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Declares a local function; a name declared before is refused.
    kwo::Status declare(const std::string& name);
    // Finalizes `f` and adds its code to the module; the code's address.
    kwo::Result<std::uint64_t> define(Function& f);
    std::uint64_t step_address() const { return step_address_; }
    const asmjit::Environment& environment() const { return runtime_.environment(); }

  private:
    asmjit::JitRuntime runtime_;
    std::set<std::string> names_;
    std::uint64_t step_address_;
};

// One function being built, with its compiled signature already in place.
class Function {
  public:
    // `logged` keeps the node list's text for the dump.
    Function(const Module& module, bool logged);
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;

    asmjit::x86::Compiler cc;
    asmjit::x86::Gp ctx;             // the run context's address
    std::uint64_t step_address = 0;  // where the step function is called

    // Ends the function body (once).
    void end();
    // The node list as text (empty unless logged).
    std::string text();
    // The host code's listing after `Module::define` (empty unless logged).
    std::string listing() const { return listing_; }
    const Errors& errors() const { return errors_; }

  private:
    friend class Module;
    asmjit::CodeHolder code_;
    Errors errors_;
    std::unique_ptr<asmjit::StringLogger> logger_;
    std::string listing_;
    asmjit::FuncNode* func_ = nullptr;
    bool ended_ = false;
};

}  // namespace sh4_jit::ir
