// The kernel's clean-up passes: stores a later store overwrites, and
// instructions whose results nothing uses. Each case is compiled with and
// without the pass and run on the same record; the records must agree, and
// the pass must remove exactly what the case says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zoa-native/emitter.h"

namespace zoa {
namespace {

using namespace asmjit;

using Body = std::function<void(x86::Compiler& cc, const x86::Gp& record, const x86::Gp& flag)>;
using Fn = void (*)(u8* record, u32 flag);

// The bytes the store pass may remove: [16, 48) of the record.
constexpr i64 FROM = 16, TO = 48;

// fn stays null when assembling fails. Otherwise the code belongs to jitRuntime() and must be
// released there, since a Built frees nothing itself. dropped stays 0 when no pass was given.
struct Built {
    Fn fn = nullptr;
    u32 dropped = 0;
};

Built build(const Body& body, u32 (*pass)(x86::Compiler&, u32)) {
    CodeHolder code;
    code.init(jitRuntime().environment());
    x86::Compiler cc(&code);
    // The signature has to agree with Fn, because the finished code is called through a plain
    // pointer of that type.
    FuncNode* f = cc.addFunc(FuncSignatureT<void, u8*, u32>(CallConvId::kHost));
    const x86::Gp record = cc.newUIntPtr();
    const x86::Gp flag = cc.newUInt32();
    f->setArg(0, record);
    f->setArg(1, flag);
    body(cc, record, flag);
    cc.ret();
    cc.endFunc();
    Built b;
    // The pass works on the compiler's instruction list, so it runs once the function is complete
    // and before finalize assigns machine registers and encodes it. It knows the record by its
    // virtual register id.
    if (pass) b.dropped = pass(cc, record.id());
    if (cc.finalize() != kErrorOk || jitRuntime().add(&b.fn, &code) != kErrorOk) b.fn = nullptr;
    return b;
}

// Both wrappers have the same signature so that a Case can hold either pass. This one fixes the
// removable range, the next ignores the base register.
u32 stores(x86::Compiler& cc, u32 base) { return dropOverwrittenStores(cc, base, FROM, TO); }
u32 unused(x86::Compiler& cc, u32) { return dropUnusedInstructions(cc); }

struct Case {
    const char* name;
    u32 (*pass)(x86::Compiler&, u32);
    u32 dropped;
    Body body;
};

// The size is given in bytes and is needed: a store of a constant has no register operand from
// which the width could follow.
x86::Mem at(const x86::Gp& r, i32 offset, u32 size) { return x86::Mem(r, offset, size); }

// A store, a branch taken for flags above 1 to code that jumps straight
// back, and a store over the first; the code aside reads the record or not.
Body branchAside(bool readsRecord) {
    // readsRecord is captured by value because the returned Body outlives this call.
    return [readsRecord](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
        const x86::Gp t = cc.newUInt32();
        const Label aside = cc.newLabel(), back = cc.newLabel(), end = cc.newLabel();
        cc.mov(t, flag);
        cc.mov(at(r, 16, 4), 1);
        cc.cmp(flag, 1);
        cc.ja(aside);
        cc.bind(back);
        cc.mov(at(r, 16, 4), 2);
        // Storing t makes the detour visible in the record: for flag 7 the version that adds
        // leaves 12 here. In the reading version t holds the first store's 1, which would be lost
        // if that store were dropped.
        cc.mov(at(r, 0, 4), t);
        cc.jmp(end);
        cc.bind(aside);
        if (readsRecord)
            cc.mov(t, at(r, 16, 4));
        else
            cc.add(t, 5);
        cc.jmp(back);
        cc.bind(end);
    };
}

const Case CASES[] = {
    {"a store overwritten before any read goes", stores, 1,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 16, 4), 1);
         cc.mov(at(r, 16, 4), 2);
     }},
    {"a read in between keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         const x86::Gp t = cc.newUInt32();
         cc.mov(at(r, 16, 4), 1);
         // Offset 18 lies inside the word stored at 16, so an overlap is enough to keep the store,
         // even though the addresses differ.
         cc.mov(t, at(r, 18, 2));
         cc.mov(at(r, 0, 4), t);
         cc.mov(at(r, 16, 4), 2);
     }},
    {"a store after the base register moves keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 16, 4), 1);
         // After this the same operand means record byte 24 instead of 16, so the two stores no
         // longer touch the same bytes.
         cc.add(r, 8);
         cc.mov(at(r, 16, 4), 2);
     }},
    {"a branch to a detour in between counts as none", stores, 1, branchAside(false)},
    {"a branch to code that reads the record keeps it", stores, 0, branchAside(true)},
    {"a read-modify-write in between keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 20, 4), 7);
         // The addition reads the 7 before it writes. The last store hides the outcome from the
         // record comparison, so only the count of dropped stores can catch a wrong removal here.
         cc.add(at(r, 20, 4), 1);
         cc.mov(at(r, 20, 4), 2);
     }},
    {"a read of bytes already overwritten does not keep it", stores, 1,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         const x86::Gp t = cc.newUInt32();
         cc.mov(at(r, 16, 4), 0x11223344);
         cc.mov(at(r, 16, 2), 0x5566);
         // Only bytes 16 and 17 are read, and they already come from the second store. Once bytes
         // 18 and 19 are replaced as well, nothing of the first store was ever seen.
         cc.movzx(t, at(r, 16, 2));
         cc.mov(at(r, 0, 4), t);
         cc.mov(at(r, 18, 2), 0x7788);
     }},
    {"a partial overwrite keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 16, 4), 0x11223344);
         // Bytes 18 and 19 still hold 0x1122 from the first store.
         cc.mov(at(r, 16, 2), 0x5566);
     }},
    {"two halves overwrite a word", stores, 1,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 24, 4), 0x11223344);
         cc.mov(at(r, 24, 2), 0x5566);
         cc.mov(at(r, 26, 2), 0x7788);
     }},
    {"an overwrite a forward branch may skip keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const Label L = cc.newLabel();
         cc.mov(at(r, 16, 8), 1);
         cc.test(flag, flag);
         // For flag 0 the second store is skipped and the record must keep the 1, so the first
         // store is needed on that path.
         cc.jz(L);
         cc.mov(at(r, 16, 8), 2);
         cc.bind(L);
     }},
    {"an overwrite after the skipped stretch ends counts", stores, 1,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const Label L = cc.newLabel();
         cc.mov(at(r, 16, 8), 1);
         cc.test(flag, flag);
         cc.jz(L);
         cc.mov(at(r, 0, 4), 3);
         cc.bind(L);
         // Both paths meet at L and reach this store, and the skipped stretch touches only bytes 0
         // to 3, so no path can see the first store.
         cc.mov(at(r, 16, 8), 2);
     }},
    {"a jump in between keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         const Label L = cc.newLabel();
         cc.mov(at(r, 16, 4), 1);
         // The jump only leads to the next instruction and the first store is in fact dead, yet
         // the expected count is 0: the pass does not look past an unconditional jump.
         cc.jmp(L);
         cc.bind(L);
         cc.mov(at(r, 16, 4), 2);
     }},
    {"an indexed access in between keeps it", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp i = cc.newUInt32();
         const x86::Gp t = cc.newUInt32();
         cc.mov(i, flag);
         // The mask limits the read to byte 32 or 36. For an even flag it reads the word just
         // stored, and the pass cannot tell which from an index register.
         cc.and_(i, 1);
         cc.mov(at(r, 32, 4), 1);
         cc.mov(t, x86::dword_ptr(r, i.r64(), 2, 32));
         cc.mov(at(r, 0, 4), t);
         cc.mov(at(r, 32, 4), 2);
     }},
    {"bytes outside the range stay", stores, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp&) {
         cc.mov(at(r, 8, 4), 1);
         cc.mov(at(r, 8, 4), 2);
         // Bytes 46 to 49 straddle the end of the range at 48. A store must lie wholly inside the
         // range to be removable, so this pair stays like the one at 8.
         cc.mov(at(r, 46, 4), 1);
         cc.mov(at(r, 46, 4), 2);
     }},
    {"a value nothing uses goes", unused, 2,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp t = cc.newUInt32();
         cc.mov(t, flag);
         // Dropping the addition leaves the move before it without a use, so both go. That takes a
         // walk from the end backwards, or repeated passes.
         cc.add(t, 5);
         cc.mov(at(r, 0, 4), flag);
     }},
    {"a value a store uses stays", unused, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp t = cc.newUInt32();
         cc.mov(t, flag);
         cc.add(t, 5);
         cc.mov(at(r, 0, 4), t);
     }},
    {"an unused value whose flags are read stays", unused, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp t = cc.newUInt32();
         const x86::Gp c = cc.newUInt32();
         // setb writes only the low byte, so c is cleared first, and before the subtraction
         // because xor changes the flags too.
         cc.xor_(c, c);
         cc.mov(t, flag);
         // The difference is never used but its borrow is: c becomes 1 for flags 0, 1 and 2, and 0
         // for 7. The move into t must stay too, as the subtraction reads it.
         cc.sub(t, 3);
         cc.setb(c.r8());
         cc.mov(at(r, 0, 4), c);
     }},
    {"flags pass through a shift by a register count", unused, 0,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp t = cc.newUInt32();
         const x86::Gp u = cc.newUInt32();
         const x86::Gp n = cc.newUInt32();
         const x86::Gp c = cc.newUInt32();
         cc.xor_(c, c);
         cc.mov(n, flag);
         cc.and_(n, 1);
         cc.mov(u, 6);
         cc.cmp(flag, 2);
         // A shift by zero leaves the flags alone, so setb may still see the comparison. For flag
         // 0 the count is 0 and c must be 1 from 0 < 2; taking the shift as a sure overwrite of
         // the flags would drop the cmp.
         cc.shl(u, n.r8());
         cc.setb(c.r8());
         cc.mov(at(r, 0, 4), c);
         cc.mov(t, u);
         cc.mov(at(r, 4, 4), t);
     }},
    {"a chain whose last value is unused goes", unused, 4,
     [](x86::Compiler& cc, const x86::Gp& r, const x86::Gp& flag) {
         const x86::Gp t = cc.newUInt32();
         const x86::Gp u = cc.newUInt32();
         cc.mov(t, flag);
         cc.shl(t, 3);
         cc.lea(u, x86::ptr(t.r64(), t.r64()));
         // Nothing reads this product, so the lea, the shift and the first move lose their uses in
         // turn, four instructions in all.
         cc.imul(u, u, 7);
         cc.mov(at(r, 0, 4), flag);
     }},
};

TEST(KernelPasses, RemoveExactlyWhatNothingCanObserve) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Built plain = build(c.body, nullptr);
        const Built passed = build(c.body, c.pass);
        ASSERT_NE(plain.fn, nullptr);
        ASSERT_NE(passed.fn, nullptr);
        EXPECT_EQ(passed.dropped, c.dropped);
        // The flags cover zero and nonzero for the jz cases, both sides of the comparison with 1
        // in branchAside, and even and odd for the masked index and shift count.
        for (const u32 flag : {0u, 1u, 2u, 7u}) {
            u8 a[64], b[64];
            // XOR with the index gives all 64 bytes different values, so a missing or misplaced
            // store is unlikely to match what was there by chance.
            for (u32 i = 0; i < 64; ++i) a[i] = b[i] = static_cast<u8>(0xA5 ^ i);
            plain.fn(a, flag);
            passed.fn(b, flag);
            EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "flag " << flag;
        }
        // The runtime outlives the test, so the code of each case is handed back here.
        jitRuntime().release(plain.fn);
        jitRuntime().release(passed.fn);
    }
}

}  // namespace
}  // namespace zoa
