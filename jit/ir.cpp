#include "jit/ir.h"

#include <algorithm>
#include <utility>
#include <vector>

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

namespace {

// Calls `f` with a reference to every register id an instruction names,
// memory operands' base and index included; `f` may change the id.
template <class F>
void for_each_reg(InstNode* n, F f) {
    Operand* ops = n->operands();
    for (std::uint32_t k = 0; k < n->opCount(); ++k) {
        Operand& op = ops[k];
        if (op.isReg()) {
            std::uint32_t id = op.id();
            f(id);
            op.as<BaseReg>().setId(id);
        } else if (op.isMem()) {
            x86::Mem& m = op.as<x86::Mem>();
            if (m.hasBaseReg()) {
                std::uint32_t id = m.baseId();
                f(id);
                m.setBaseId(id);
            }
            if (m.hasIndexReg()) {
                std::uint32_t id = m.indexId();
                f(id);
                m.setIndexId(id);
            }
        }
    }
}

// Whether an instruction reads or writes virtual register `id`.
struct Access {
    bool read = false, write = false, any = false;
};

Access access_of(InstNode* n, std::uint32_t id) {
    Access a;
    InstRWInfo rw;
    const bool known =
        InstAPI::queryRWInfo(Arch::kX64, n->baseInst(), n->operands(), n->opCount(), &rw) == kErrorOk;
    const Operand* ops = n->operands();
    for (std::uint32_t k = 0; k < n->opCount(); ++k) {
        const Operand& op = ops[k];
        if (op.isReg() && op.id() == id) {
            a.any = true;
            if (!known || rw.operand(k).isRead()) a.read = true;
            if (!known || rw.operand(k).isWrite()) a.write = true;
        } else if (op.isMem()) {
            const x86::Mem& m = op.as<x86::Mem>();
            if ((m.hasBaseReg() && m.baseId() == id) || (m.hasIndexReg() && m.indexId() == id))
                a.any = a.read = true;
        }
    }
    return a;
}

// A 32-bit register-to-register move between two virtual registers of one
// type: the pair (destination, source), or nothing.
bool copy_of(const x86::Compiler& cc, BaseNode* node, std::uint32_t& dst, std::uint32_t& src) {
    if (!node || node->type() != NodeType::kInst) return false;
    InstNode* n = node->as<InstNode>();
    if (n->id() != x86::Inst::kIdMov || n->opCount() != 2 || n->hasExtraReg()) return false;
    const Operand& a = n->op(0);
    const Operand& b = n->op(1);
    if (!a.isReg() || !b.isReg() || a.as<BaseReg>().type() != RegType::kX86_Gpd ||
        b.as<BaseReg>().type() != RegType::kX86_Gpd)
        return false;
    if (!Operand::isVirtId(a.id()) || !Operand::isVirtId(b.id()) || a.id() == b.id()) return false;
    if (cc.virtRegById(a.id())->typeId() != cc.virtRegById(b.id())->typeId()) return false;
    dst = a.id();
    src = b.id();
    return true;
}

}  // namespace

// Every guest register read hands out a copy and every write copies back
// (see ir.h), which the register allocator keeps as moves. Within straight
// code this pass lets a short-lived copy share its register with the value it
// copies where neither is observed apart: a copy whose first use is the move
// from S becomes S when S is not touched before the value goes back into it
// (or the copy is only read and S not written meanwhile); a value whose last
// use is the move into S becomes S when S is not touched from its definition
// on.
void coalesce_copies(x86::Compiler& cc) {
    std::vector<BaseNode*> nodes;
    for (BaseNode* n = cc.firstNode(); n; n = n->next()) nodes.push_back(n);
    struct Refs {
        int first = -1, last = -1;
        bool pinned = false;  // named outside one run of plain instructions
    };
    std::vector<Refs> refs(cc.virtRegs().size());
    std::vector<int> segment(nodes.size());
    int seg = 0;
    auto note = [&](std::uint32_t id, int k, bool pin) {
        if (!Operand::isVirtId(id)) return;
        Refs& r = refs[Operand::virtIdToIndex(id)];
        if (r.first < 0)
            r.first = k;
        else if (segment[std::size_t(r.first)] != segment[std::size_t(k)])
            r.pinned = true;
        r.last = k;
        r.pinned |= pin;
    };
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        BaseNode* n = nodes[k];
        const int at = int(k);
        if (n->type() == NodeType::kInst) {
            segment[k] = seg;
            InstNode* in = n->as<InstNode>();
            const bool pin = in->hasExtraReg();
            for_each_reg(in, [&](std::uint32_t& id) { note(id, at, pin); });
            continue;
        }
        segment[k] = ++seg;
        ++seg;
        if (n->isInst()) for_each_reg(n->as<InstNode>(), [&](std::uint32_t& id) { note(id, at, true); });
        if (n->type() == NodeType::kInvoke) {
            InvokeNode* inv = n->as<InvokeNode>();
            for (std::size_t v = 0; v < Globals::kMaxValuePack; ++v)
                if (inv->retPack()[v].isReg()) note(inv->retPack()[v].id(), at, true);
            for (std::uint32_t a = 0; a < inv->argCount(); ++a)
                for (std::size_t v = 0; v < Globals::kMaxValuePack; ++v)
                    if (inv->argPack(a)[v].isReg()) note(inv->argPack(a)[v].id(), at, true);
        }
        if (n->type() == NodeType::kFunc) {
            FuncNode* fn = n->as<FuncNode>();
            for (std::uint32_t a = 0; a < fn->argCount(); ++a)
                for (std::size_t v = 0; v < Globals::kMaxValuePack; ++v)
                    if (fn->argPack(a)[v].isReg()) note(fn->argPack(a)[v].id(), at, true);
        }
    }
    auto inst = [&](int k) {
        return nodes[std::size_t(k)] ? nodes[std::size_t(k)]->as<InstNode>() : nullptr;
    };
    auto written = [&](std::uint32_t id, int from, int to) {  // in [from, to]
        for (int k = from; k <= to; ++k)
            if (InstNode* n = inst(k); n && access_of(n, id).write) return true;
        return false;
    };
    auto rename = [&](std::uint32_t from, std::uint32_t to, int lo, int hi) {  // in [lo, hi]
        for (int k = lo; k <= hi; ++k)
            if (InstNode* n = inst(k))
                for_each_reg(n, [&](std::uint32_t& id) {
                    if (id == from) id = to;
                });
        Refs& t = refs[Operand::virtIdToIndex(from)];
        Refs& s = refs[Operand::virtIdToIndex(to)];
        if (s.first < 0 || t.first < s.first) s.first = t.first;
        s.last = std::max(s.last, t.last);
        s.pinned = true;  // its runs are no longer tracked exactly
        t.pinned = true;
    };
    auto drop = [&](int k) {
        cc.removeNode(nodes[std::size_t(k)]);
        nodes[std::size_t(k)] = nullptr;
    };
    for (int k = 0; k < int(nodes.size()); ++k) {
        std::uint32_t dst = 0, src = 0;
        if (!copy_of(cc, nodes[std::size_t(k)], dst, src)) continue;
        // The copy T = dst of S = src, first named here.
        const Refs& t = refs[Operand::virtIdToIndex(dst)];
        if (t.first == k && !t.pinned) {
            int j = -1;
            for (int i = k + 1; i <= t.last && j < 0; ++i)
                if (InstNode* n = inst(i); n && access_of(n, src).any) j = i;
            std::uint32_t bd = 0, bs = 0;
            const bool back = j >= 0 && copy_of(cc, nodes[std::size_t(j)], bd, bs) && bd == src && bs == dst;
            bool ok;
            if (back)
                ok = !written(src, j + 1, t.last) && !written(dst, j + 1, t.last);
            else
                ok = !written(dst, k + 1, t.last) && (j < 0 || !written(src, k + 1, t.last));
            if (ok) {
                const int last = t.last;
                rename(dst, src, k + 1, last);
                drop(k);
                if (back) drop(j);
                continue;
            }
        }
        // The value T = src, last named here, moved into S = dst.
        const Refs& v = refs[Operand::virtIdToIndex(src)];
        if (v.last == k && !v.pinned && v.first < k) {
            InstNode* def = inst(v.first);
            const Access d = def ? access_of(def, src) : Access{};
            bool ok = d.write && !access_of(def, dst).write;
            for (int i = v.first + 1; i < k && ok; ++i)
                if (InstNode* n = inst(i); n && access_of(n, dst).any) ok = false;
            if (ok) {
                rename(src, dst, v.first, k - 1);
                drop(k);
            }
        }
    }
}

namespace {

bool is_setcc(InstId id) {
    for (std::uint32_t c = 0; c < 16; ++c)
        if (x86::Inst::setccFromCond(x86::CondCode(c)) == id) return true;
    return false;
}

// Whether the value in the physical register `reg` may be read from the node
// `first` on: false only when every path from there writes all 32 bits of it
// first.
// A path that leaves the function, jumps through a register or reaches an
// instruction this cannot see into counts as a read, and so does a search
// longer than its budget.
bool may_read_from(x86::Compiler& cc, BaseNode* first, std::uint32_t reg) {
    std::vector<BaseNode*> work{first};
    std::vector<std::uint32_t> seen;  // the labels already followed
    std::size_t budget = 256;
    while (!work.empty()) {
        BaseNode* n = work.back();
        work.pop_back();
        for (;; n = n->next()) {
            if (!n || budget-- == 0) return true;
            if (n->type() == NodeType::kLabel) {
                const std::uint32_t id = n->as<LabelNode>()->labelId();
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) break;
                seen.push_back(id);
                continue;
            }
            if (n->type() == NodeType::kAlign) continue;
            if (n->type() != NodeType::kInst) return true;
            InstNode* i = n->as<InstNode>();
            if (i->hasExtraReg()) return true;
            const InstControlFlow flow = x86::InstDB::infoById(i->id()).controlFlow();
            if (flow == InstControlFlow::kJump || flow == InstControlFlow::kBranch) {
                if (i->opCount() != 1 || !i->op(0).isLabel()) return true;
                LabelNode* target = nullptr;
                if (cc.labelNodeOf(&target, i->op(0).as<Label>()) != kErrorOk || !target) return true;
                work.push_back(target);
                if (flow == InstControlFlow::kJump) break;
                continue;
            }
            if (flow != InstControlFlow::kRegular) return true;
            InstRWInfo rw;
            if (InstAPI::queryRWInfo(Arch::kX64, i->baseInst(), i->operands(), i->opCount(), &rw) != kErrorOk)
                return true;
            const Access a = access_of(i, reg);
            if (a.read) return true;
            if (a.write) {
                // All 32 bits written: a 32- or 64-bit general register
                // operand (another group's register of the same number, or
                // a part of this one, keeps the value).
                bool whole = true;
                for (std::uint32_t k = 0; k < i->opCount(); ++k) {
                    const Operand& op = i->op(k);
                    if (op.isReg() && op.id() == reg && rw.operand(k).isWrite())
                        whole = whole && op.as<BaseReg>().isGp() && op.as<BaseReg>().size() >= 4;
                }
                if (!whole) return true;
                break;
            }
        }
    }
    return false;
}

bool may_read_after(x86::Compiler& cc, BaseNode* from, std::uint32_t reg) {
    return may_read_from(cc, from->next(), reg);
}

// The label a conditional jump goes to, or null.
LabelNode* branch_target(x86::Compiler& cc, BaseNode* n) {
    if (!n || n->type() != NodeType::kInst) return nullptr;
    InstNode* i = n->as<InstNode>();
    if (x86::InstDB::infoById(i->id()).controlFlow() != InstControlFlow::kBranch || i->opCount() != 1 ||
        !i->op(0).isLabel())
        return nullptr;
    LabelNode* target = nullptr;
    if (cc.labelNodeOf(&target, i->op(0).as<Label>()) != kErrorOk) return nullptr;
    return target;
}

// After register allocation: a condition put into a register as 0 or 1 (a
// setcc into a byte, then its zero extension), which compiled code does for
// every comparison that sets T, is dropped where no path reads it before
// writing the register again (the next comparison's T, with the branch on
// the flags in between).
void drop_unread_conditions(x86::Compiler& cc) {
    for (BaseNode* n = cc.firstNode(); n; n = n->next()) {
        if (n->type() != NodeType::kInst || !is_setcc(n->as<InstNode>()->id())) continue;
        BaseNode* next = n->next();
        if (!next || next->type() != NodeType::kInst) continue;
        InstNode* set = n->as<InstNode>();
        InstNode* ext = next->as<InstNode>();
        if (ext->id() != x86::Inst::kIdMovzx || ext->opCount() != 2 || set->opCount() != 1) continue;
        const Operand& byte = set->op(0);
        const Operand& dst = ext->op(0);
        const Operand& src = ext->op(1);
        if (!byte.isPhysReg() || !dst.isPhysReg() || !src.isPhysReg() || src.id() != byte.id() ||
            src.as<BaseReg>().type() != RegType::kX86_GpbLo || dst.as<BaseReg>().size() != 4)
            continue;
        if (may_read_after(cc, ext, dst.id())) {
            // Read only where the conditional jump right after it falls
            // through: it moves past the jump (neither instruction changes
            // the flags it tests). Its two registers hold nothing the jump's
            // target reads, or the register allocator could not have let the
            // pair write them there.
            BaseNode* const jump = ext->next();
            LabelNode* const target = branch_target(cc, jump);
            if (!target || may_read_from(cc, target, dst.id())) continue;
            BaseNode* const prev = n->prev();
            cc.removeNode(ext);
            cc.removeNode(set);
            cc.addAfter(ext, jump);
            cc.addAfter(set, jump);
            n = prev ? prev : cc.firstNode();
            continue;
        }
        BaseNode* const prev = n->prev();
        cc.removeNode(ext);
        cc.removeNode(set);
        n = prev ? prev : cc.firstNode();
    }
}

// Compiled functions hand over to each other by a jump, not by a return to
// the run loop: every return of a function ends in its epilogue with the
// next function's address in rax, or 0. Before the epilogue's ret this
// inserts: when rax is not 0, reload the run context's address (which the
// entry routine keeps above the return address, see sh4_jit_enter) into the
// argument register and jump to rax. The next function then runs on the same
// frame as if the entry routine had called it; only the last one returns.
Error insert_handover(x86::Compiler& cc, FuncNode* fn) {
    for (BaseNode* n = fn->exitNode(); n; n = n->next()) {
        if (n->type() != NodeType::kInst || n->as<InstNode>()->id() != x86::Inst::kIdRet) continue;
        BaseNode* ret = n;
        Label done = cc.newLabel();
        cc.setCursor(ret->prev());
        cc.test(x86::rax, x86::rax);
        cc.jz(done);
        cc.mov(x86::rdi, x86::qword_ptr(x86::rsp, 8));
        cc.inc(x86::qword_ptr(x86::rdi, CTX_HANDOVERS));
        cc.jmp(x86::rax);
        cc.bind(done);
        cc.setCursor(cc.lastNode());
        return kErrorOk;
    }
    return kErrorInvalidState;
}

}  // namespace

kwo::Result<std::uint64_t> Module::define(Function& f) {
    f.end();
    coalesce_copies(f.cc);
    bool ok = f.cc.runPasses() == kErrorOk && insert_handover(f.cc, f.func_) == kErrorOk;
    if (ok) drop_unread_conditions(f.cc);
    if (ok) {
        x86::Assembler a(&f.code_);
        a.addEncodingOptions(f.cc.encodingOptions());
        a.addDiagnosticOptions(f.cc.diagnosticOptions());
        ok = f.cc.serializeTo(&a) == kErrorOk;
    }
    if (!ok || f.errors_.failed())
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
    FuncNode* fn = func_ = cc.addFunc(CompiledSig(CallConvId::kHost));
    // Compiled functions preserve no register for their caller: the entry
    // routine saves the callee-saved registers once per run, so a hand-over
    // from one function to the next saves and restores nothing.
    fn->detail()._callConv.setPreservedRegs(RegGroup::kGp, 0);
    fn->frame().init(fn->detail());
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
