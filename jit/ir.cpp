#include "jit/ir.h"

#include <utility>

#include "kwo/strfmt.h"

namespace sh4_jit::ir {

using namespace asmjit;

void panic(std::string message) { throw Panic{std::move(message)}; }

void Errors::handleError(Error err, const char* message, BaseEmitter*) {
    if (text.empty()) text = kwo::strfmt("%s (asmjit error %u)", message ? message : "", unsigned(err));
}

kwo::Status Module::declare(const std::string& name) {
    if (!names_.insert(name).second) return kwo::fail("function %s is already declared", name.c_str());
    return {};
}

kwo::Result<std::uint64_t> Module::define(Function& f) {
    f.end();
    if (f.cc.finalize() != kErrorOk || f.errors_.failed())
        return kwo::fail("%s", f.errors_.failed() ? f.errors_.text.c_str() : "finalize failed");
    if (f.logger_) f.listing_ = f.logger_->data();
    void* fn = nullptr;
    if (Error err = runtime_.add(&fn, &f.code_); err != kErrorOk)
        return kwo::fail("adding code failed: %s", DebugUtils::errorAsString(err));
    return reinterpret_cast<std::uint64_t>(fn);
}

Function::Function(const Module& module, bool logged) : step_address(module.step_address()) {
    code_.init(module.environment());
    code_.setErrorHandler(&errors_);
    if (logged) {
        logger_ = std::make_unique<StringLogger>();
        code_.setLogger(logger_.get());
    }
    code_.attach(&cc);
    FuncNode* fn = cc.addFunc(CompiledSig(CallConvId::kHost));
    ctx = cc.newUIntPtr("ctx");
    fn->setArg(0, ctx);
}

void Function::end() {
    if (ended_) return;
    ended_ = true;
    cc.endFunc();
}

std::string Function::text() {
    String s;
    FormatOptions options;
    Formatter::formatNodeList(s, options, &cc);
    return std::string(s.data(), s.size());
}

}  // namespace sh4_jit::ir
