// Random bit patterns through the instruction step, checked against the
// independent reference: the cases the outside reference (qemu-sh4) does not
// define the way this core does, or gets wrong. FMAC rounded twice, FIPR and
// FTRV in binary64 on any vector and with PR ignored, NaN payloads of the
// arithmetic, FTRC of a NaN, FCNVDS/FCNVSD on odd registers and with PR = 0,
// and denormal operands flushed when DN = 1. Random register numbers, banks
// and precision; every register a case does not write must keep its value.
// Each case runs in the IEEE default environment, with FTZ, DAZ and round
// toward zero set in MXCSR, and with those and every exception unmasked.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "sh4/cpu.h"
#include "sh4/test_bus.h"
#include "sh4/tests/fpu_reference.h"

namespace {

using namespace fpu_ref;
using sh4::Cpu;

constexpr uint32_t FR = sh4::cpu::FPSCR_FR;
constexpr uint32_t PR = sh4::cpu::FPSCR_PR;
constexpr uint32_t DN = sh4::cpu::FPSCR_DN;
constexpr uint32_t PC = 0x8C000100;
constexpr int CASES = 4000;

struct Case {
    const char* what;
    uint16_t opcode;
    Cpu in;
    Cpu want;
    bool nan_any = false;  // the written FR word is checked for being a NaN, not for its payload
    int nan_word = -1;
};

// The raw word index of FRn under the given FPSCR.
int word(uint32_t fpscr, unsigned n) { return static_cast<int>(n | ((fpscr & FR) ? 16 : 0)); }

uint64_t pair_of(const Cpu& c, uint32_t fpscr, unsigned n) {
    const int hi = word(fpscr, n & ~1u);
    return (static_cast<uint64_t>(c.fr[hi]) << 32) | c.fr[hi + 1];
}
void set_pair(Cpu& c, uint32_t fpscr, unsigned n, uint64_t v) {
    const int hi = word(fpscr, n & ~1u);
    c.fr[hi] = static_cast<uint32_t>(v >> 32);
    c.fr[hi + 1] = static_cast<uint32_t>(v);
}

class Generator {
  public:
    explicit Generator(uint64_t seed) : g_(seed) {}

    Cpu random_cpu(uint32_t fpscr) {
        Cpu c;
        c.set_sr(sh4::cpu::SR_MD | ((g_() & 1) ? sh4::cpu::SR_T : 0));
        for (auto& w : c.fr) w = edge32(g_);
        for (unsigned i = 0; i < 16; i += 2)  // give the double views edge values too
            if (g_() & 1) set_pair(c, fpscr, i, edge64(g_));
        c.fpul = edge32(g_);
        c.fpscr = fpscr;
        return c;
    }
    uint32_t fpscr(bool allow_pr) {
        const uint64_t r = g_();
        return (r & 1 ? FR : 0) | (r & 2 ? DN : 0) | (allow_pr && (r & 4) ? PR : 0);
    }
    unsigned reg() { return static_cast<unsigned>(g_() % 16); }
    uint64_t bits64() { return g_(); }

  private:
    std::mt19937_64 g_;
};

std::vector<Case> make_cases() {
    Generator gen(7);
    std::vector<Case> cases;
    for (int i = 0; i < CASES; ++i) {
        const int kind = i % 7;
        if (kind == 0) {  // FADD/FSUB/FMUL/FDIV, both precisions: NaN payloads and flushed operands
            const uint32_t fpscr = gen.fpscr(true);
            const bool dn = fpscr & DN;
            const unsigned n = gen.reg(), m = gen.reg();
            const Bin op = static_cast<Bin>(gen.bits64() % 4);
            Case c{"binary",
                   static_cast<uint16_t>(0xF000 | n << 8 | m << 4 | static_cast<unsigned>(op)),
                   gen.random_cpu(fpscr),
                   {}};
            c.want = c.in;
            if (fpscr & PR)
                set_pair(c.want, fpscr, n,
                         ref_binary64(op, pair_of(c.in, fpscr, n), pair_of(c.in, fpscr, m), dn));
            else
                c.want.fr[word(fpscr, n)] =
                    ref_binary32(op, c.in.fr[word(fpscr, n)], c.in.fr[word(fpscr, m)], dn);
            cases.push_back(c);
        } else if (kind == 1) {  // FMAC, whatever PR
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned n = gen.reg(), m = gen.reg();
            Case c{"fmac", static_cast<uint16_t>(0xF00E | n << 8 | m << 4), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            c.want.fr[word(fpscr, n)] = ref_fmac(c.in.fr[word(fpscr, 0)], c.in.fr[word(fpscr, m)],
                                                 c.in.fr[word(fpscr, n)], fpscr & DN);
            cases.push_back(c);
        } else if (kind == 2) {  // FIPR on any pair of vectors, whatever PR
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned vn = gen.reg() & 3, vm = gen.reg() & 3;
            Case c{"fipr", static_cast<uint16_t>(0xF0ED | vn << 10 | vm << 8), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            u32 v[4], w[4];
            for (unsigned j = 0; j < 4; ++j) {
                v[j] = c.in.fr[word(fpscr, 4 * vn + j)];
                w[j] = c.in.fr[word(fpscr, 4 * vm + j)];
            }
            const int out = word(fpscr, 4 * vn + 3);
            c.want.fr[out] = ref_dot(w, v, fpscr & DN);
            if (c.want.fr[out] == DEFAULT_NAN32) c.nan_word = out;
            cases.push_back(c);
        } else if (kind == 3) {  // FTRV on any vector, whatever PR
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned vn = gen.reg() & 3;
            Case c{"ftrv", static_cast<uint16_t>(0xF1FD | vn << 10), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            u32 v[4];
            for (unsigned j = 0; j < 4; ++j) v[j] = c.in.fr[word(fpscr, 4 * vn + j)];
            for (unsigned r = 0; r < 4; ++r) {
                u32 row[4];
                for (unsigned j = 0; j < 4; ++j) row[j] = c.in.fr[word(fpscr ^ FR, r + 4 * j)];
                const int out = word(fpscr, 4 * vn + r);
                c.want.fr[out] = ref_dot(row, v, fpscr & DN);
                if (c.want.fr[out] == DEFAULT_NAN32) c.nan_any = true;
            }
            cases.push_back(c);
        } else if (kind == 4) {  // FTRC, NaNs included
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned m = gen.reg();
            Case c{"ftrc", static_cast<uint16_t>(0xF03D | m << 8), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            if (fpscr & PR)
                c.want.fpul = ref_ftrc(as_f64(ref_flush64(fpscr & DN, pair_of(c.in, fpscr, m))));
            else
                c.want.fpul = ref_ftrc(as_f32(ref_flush32(fpscr & DN, c.in.fr[word(fpscr, m)])));
            cases.push_back(c);
        } else if (kind == 5) {  // FCNVDS on any register, whatever PR
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned m = gen.reg();
            Case c{"fcnvds", static_cast<uint16_t>(0xF0BD | m << 8), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            c.want.fpul = ref_cnvds(pair_of(c.in, fpscr, m), fpscr & DN);
            cases.push_back(c);
        } else {  // FCNVSD on any register, whatever PR
            const uint32_t fpscr = gen.fpscr(true);
            const unsigned n = gen.reg();
            Case c{"fcnvsd", static_cast<uint16_t>(0xF0AD | n << 8), gen.random_cpu(fpscr), {}};
            c.want = c.in;
            set_pair(c.want, fpscr, n, ref_cnvsd(c.in.fpul, fpscr & DN));
            cases.push_back(c);
        }
    }
    return cases;
}

TEST(FpuRandom, StepMatchesReferenceWhereTheOutsideReferenceDiffers) {
    const std::vector<Case> cases = make_cases();  // references computed in the default environment
    const unsigned saved = _mm_getcsr();
    for (unsigned env : {MXCSR_IEEE, MXCSR_IEEE | MXCSR_FTZ | MXCSR_DAZ | MXCSR_ROUNDING,
                         MXCSR_FTZ | MXCSR_DAZ | MXCSR_ROUNDING}) {  // the last with every exception unmasked
        SCOPED_TRACE(testing::Message() << "MXCSR " << std::hex << env);
        _mm_setcsr(env);
        int bad = 0;
        sh4::RamBus bus;
        for (const Case& c : cases) {
            bus.write16(PC & 0x1FFFFFFF, c.opcode);
            Cpu cpu = c.in;
            const auto r = cpu.exec_one(bus, PC, false);
            bool ok = r.has_value();
            for (int w = 0; w < 32 && ok; ++w) {
                const bool loose = c.nan_any || w == c.nan_word;
                if (loose && is_nan32(c.want.fr[w]))
                    ok = is_nan32(cpu.fr[w]);
                else
                    ok = cpu.fr[w] == c.want.fr[w];
            }
            ok = ok && cpu.fpul == c.want.fpul && cpu.fpscr == c.want.fpscr && cpu.sr == c.want.sr &&
                 cpu.r == c.want.r;
            if (!ok && ++bad <= 10) {
                auto failure = testing::Message() << c.what << " opcode " << std::hex << c.opcode << " fpscr "
                                                  << c.in.fpscr << ":";
                for (int w = 0; w < 32; ++w)
                    if (cpu.fr[w] != c.want.fr[w])
                        failure << " word " << std::dec << w << std::hex << " got " << cpu.fr[w] << " want "
                                << c.want.fr[w];
                if (cpu.fpul != c.want.fpul)
                    failure << std::hex << " fpul got " << cpu.fpul << " want " << c.want.fpul;
                ADD_FAILURE() << failure;
            }
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(_mm_getcsr() & MXCSR_CONTROL, env);
    }
    _mm_setcsr(saved);
}

}  // namespace
