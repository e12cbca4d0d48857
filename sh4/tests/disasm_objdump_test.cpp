// The disassembler against binutils: all 65,536 opcodes are handed to
// sh4-linux-gnu-objdump and both texts are brought to one notation (numbers as
// values, PC-relative loads as their target, binutils' spellings of a few
// mnemonics) before they are compared. Where our operation set differs from
// binutils on purpose, the difference is listed below with its reason.
// Skipped when the cross binutils are not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sh4/decode.h"
#include "sh4/disasm.h"

namespace {

constexpr const char* OBJDUMP = "sh4-linux-gnu-objdump";

bool have_objdump() { return std::system("sh4-linux-gnu-objdump --version >/dev/null 2>&1") == 0; }

// Numbers become decimal values; register names (r15, fr3, dr2, fv4, r3_bank) are kept.
std::string numbers_as_values(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const bool after_name =
            i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
        const bool starts =
            std::isdigit(static_cast<unsigned char>(s[i])) ||
            (s[i] == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])));
        if (after_name || !starts) {
            out += s[i++];
            continue;
        }
        const bool neg = s[i] == '-';
        size_t j = i + (neg ? 1 : 0);
        int base = 10;
        if (s.compare(j, 2, "0x") == 0) {
            base = 16;
            j += 2;
        }
        size_t end = j;
        while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
        long long v = std::stoll(s.substr(j, end - j), nullptr, base);
        out += std::to_string(neg ? -v : v);
        i = end;
    }
    return out;
}

// Our text in binutils' notation.
std::string ours_normalised(uint16_t opcode, uint32_t pc) {
    std::string s = sh4::disasm::disassemble(opcode, pc);
    // "mov.l @(0x8,pc),r3 ; 0x1c" is written "mov.l 0x1c,r3" by binutils.
    if (const size_t semi = s.find(" ; "); semi != std::string::npos) {
        const std::string target = s.substr(semi + 3);
        s.resize(semi);
        const size_t at = s.find("@(");
        const size_t close = s.find(",pc)");
        if (at != std::string::npos && close != std::string::npos) s.replace(at, close + 4 - at, target);
    }
    const size_t sp = s.find(' ');
    std::string mn = s.substr(0, sp);
    if (mn == "bt/s") mn = "bt.s";
    if (mn == "bf/s") mn = "bf.s";
    if (mn == "fmov.s") mn = "fmov";
    return numbers_as_values(sp == std::string::npos ? mn : mn + s.substr(sp));
}

std::string theirs_normalised(std::string line) {
    if (const size_t bang = line.find("\t!"); bang != std::string::npos) line.resize(bang);
    for (char& c : line)
        if (c == '\t') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return numbers_as_values(line);
}

// Runs objdump over all opcodes in order (opcode k at address 2k) and returns
// the text of each, or an empty vector when that fails.
std::vector<std::string> objdump_all() {
    char path[] = "/tmp/sh4_disasm_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::vector<unsigned char> bytes;
    for (uint32_t k = 0; k < 65536; ++k) {
        bytes.push_back(static_cast<unsigned char>(k));
        bytes.push_back(static_cast<unsigned char>(k >> 8));
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    std::vector<std::string> texts(65536);
    int seen = 0;
    if (written) {
        const std::string cmd = std::string(OBJDUMP) + " -D -b binary -m sh4 -EL " + path;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) {
                std::string line(buf);
                if (!line.empty() && line.back() == '\n') line.pop_back();
                // "   1bffe:\tff df       \tmov.l\t0x1c3fc,r15\t! e1ffe1fe"
                const size_t colon = line.find(":\t");
                if (colon == std::string::npos) continue;
                const size_t tab = line.find('\t', colon + 2);
                if (tab == std::string::npos) continue;
                const unsigned long addr = std::strtoul(line.c_str(), nullptr, 16);
                if (addr % 2 || addr / 2 >= 65536) continue;
                texts[addr / 2] = line.substr(tab + 1);
                ++seen;
            }
            pclose(p);
        }
    }
    std::remove(path);
    if (seen != 65536) return {};
    return texts;
}

// Opcode groups where we and binutils differ on purpose.
struct Known {
    uint16_t mask, match;
    const char* reason;
};
// clang-format off
const Known KNOWN[] = {
    {0xF1FF, 0xF0FD, "FSCA is not in our operation set: .word here, fsca in binutils"},
    {0xF0FF, 0xF07D, "FSRRA is not in our operation set: .word here, fsrra in binutils"},
    {0xF1FF, 0xF1BD, "FCNVDS with an odd register is legal here (it names the even pair)"},
    {0xF1FF, 0xF1AD, "FCNVSD with an odd register is legal here (it names the even pair)"},
    {0xF0FF, 0x403A, "LDC Rm,SGR is not an SH-4 operation here (SGR is only stored): binutils accepts it"},
    {0xF0FF, 0x4036, "LDC.L @Rm+,SGR likewise"},
};
// clang-format on

const Known* known(uint16_t opcode) {
    for (const Known& k : KNOWN)
        if ((opcode & k.mask) == k.match) return &k;
    return nullptr;
}

TEST(DisasmObjdump, AgreesWithBinutilsOnEveryOpcode) {
    if (!have_objdump()) GTEST_SKIP() << OBJDUMP << " is not installed";
    const std::vector<std::string> theirs = objdump_all();
    ASSERT_EQ(theirs.size(), 65536u) << "could not run " << OBJDUMP;

    std::map<const Known*, int> used;
    int mismatches = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        const uint16_t opcode = static_cast<uint16_t>(k);
        const std::string a = ours_normalised(opcode, 2 * k);
        const std::string b = theirs_normalised(theirs[k]);
        const bool our_illegal = a.rfind(".word", 0) == 0;
        const bool their_illegal = b.rfind(".word", 0) == 0;
        if (a == b) continue;
        if (const Known* why = known(opcode)) {
            ++used[why];
            continue;
        }
        if (++mismatches <= 40)
            ADD_FAILURE() << std::hex << "0x" << k
                          << (our_illegal != their_illegal ? " (legal/illegal split)" : "") << ": ours \""
                          << a << "\" binutils \"" << b << "\"";
    }
    EXPECT_EQ(mismatches, 0);
    // Every listed difference still happens; a stale entry would hide nothing but mislead.
    for (const Known& k : KNOWN) EXPECT_GT(used[&k], 0) << k.reason;
}

}  // namespace
