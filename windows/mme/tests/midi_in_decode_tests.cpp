/*
 * Runs short text scripts through MidiInScript and compares the text it collects with the expected
 * callbacks character for character, so a changed order, time or byte count fails a case. The
 * scripts feed in buffers and four-byte event packets. The helpers build a long sysex as bytes, as
 * packet lines and as expected hex, so input and expectation come from the same data. A second
 * test feeds malformed lines and expects a refusal with no output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "windows/mme/tools/midi_in_script.h"

namespace mme {
namespace {

// A sysex of `count` bytes, 0xF0 and 0xF7 included.
std::vector<uint8_t> SysexBytes(int count) {
    // The modulo keeps the filler below 0x70, so no data byte looks like a status byte. In a
    // 300-byte message, byte 256 is 256 - 2 * 112 = 32, or 0x20. The count must be at least 2, or
    // 0xF0 and 0xF7 would land on the same byte.
    std::vector<uint8_t> bytes(count);
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i % 0x70);
    }
    bytes[0] = 0xF0;
    bytes[count - 1] = 0xF7;
    return bytes;
}

// Its three-byte packets (code index 4, the last one 5, 6 or 7), the first
// read at `first`, the others at `rest`.
std::string SysexPackets(const std::vector<uint8_t>& bytes, uint32_t first, uint32_t rest) {
    std::string script;
    const int count = static_cast<int>(bytes.size());
    for (int i = 0; i < count; i += 3) {
        const int left = count - i;
        // With 300 bytes the last packet starts at 297 with 3 left and gets code 7; 299 bytes
        // would leave 2 and give 6. Exactly 3 left is already the end, hence the strict
        // comparison.
        const int code = left > 3 ? 4 : 4 + left;
        char packet[9];
        std::snprintf(packet, sizeof packet, "%02x%02x%02x%02x", code, bytes[i], left > 1 ? bytes[i + 1] : 0,
                      left > 2 ? bytes[i + 2] : 0);
        script += "pkt " + std::to_string(i == 0 ? first : rest) + " " + packet + "\n";
    }
    return script;
}

std::string Hex(const std::vector<uint8_t>& bytes, int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

struct ScriptCase {
    const char* name;
    std::string script;
    std::string output;
};

// Times are the packet's less the start's: started at 1000 and read at 1250 gives 250. A data line
// has the status byte lowest, so packet 09903c64 reads 00643c90. The 300-byte case reads its first
// packet at 1010 and the rest at 1020, so a 10 on both buffers shows that the later packets' time
// is not used.
TEST(MidiInDecode, ScriptsGiveTheirCallbacks) {
    // clang-format off
    const ScriptCase cases[] = {
        {"note-on after start, nothing before",
         "pkt 100 09903c64\nstart 1000\npkt 1250 09903c64\n", "data 00643c90 250\n"},
        {"code index 9 with a note-off status is dropped",
         "start 0\npkt 5 09803c64\npkt 5 08803c40\n", "data 00403c80 5\n"},
        {"the short messages' conditions",
         "start 0\n"
         "pkt 1 02f11200\npkt 1 02f19200\npkt 1 02f81200\n"    // MTC quarter frame; data byte wrong; status wrong
         "pkt 2 03f21234\npkt 2 03f29234\n"                    // song position
         "pkt 3 05f60000\npkt 3 0ff80000\npkt 3 0ff70000\npkt 3 0ff60000\n"
         "pkt 4 0cc00500\npkt 4 0cc08500\npkt 4 0dd04000\n"
         "pkt 5 0bb0077f\npkt 5 0eef7f7f\npkt 5 0ae03c40\n"
         "pkt 6 00903c64\npkt 6 01903c64\n",                   // reserved code indexes
         "data 000012f1 1\ndata 003412f2 2\ndata 000000f6 3\ndata 000000f8 3\ndata 000000f6 3\n"
         "data 000005c0 4\ndata 000040d0 4\ndata 007f07b0 5\ndata 007f7fef 5\n"},
        {"300 sysex bytes into two 256-byte buffers carry the 0xF0's time",
         "buf 256\nbuf 256\nstart 1000\n" + SysexPackets(SysexBytes(300), 1010, 1020),
         "long 256 " + Hex(SysexBytes(300), 0, 256) + " 10\nlong 44 " + Hex(SysexBytes(300), 256, 44) + " 10\n"},
        {"a new 0xF0 while the head holds bytes",
         "buf 16\nbuf 16\nstart 0\npkt 7 04f00102\npkt 9 04f00304\npkt 9 05f70000\n",
         "error 3 f00102 7\nlong 4 f00304f7 9\n"},
        {"a 0xF0 ending an unfinished buffer with none behind it is dropped",
         "buf 16\nstart 0\npkt 7 04f00102\npkt 9 07f00304\n", "error 3 f00102 7\n"},
        {"a sysex ended without 0xF7 returns as an error",
         "buf 16\nstart 0\npkt 3 06f00100\n", "error 2 f001 3\n"},
        {"no buffer: the sysex is lost, short messages stay",
         "start 0\npkt 1 04f00102\npkt 2 09903c64\nbuf 8\npkt 3 05f70000\npkt 4 06f0f700\n",
         "data 00643c90 2\nlong 2 f0f7 4\n"},
        {"stop in the middle of a sysex",
         "buf 16\nbuf 16\nstart 100\npkt 120 04f00102\nstop 130\npkt 140 05f70000\n", "error 3 f00102 20\n"},
        {"stop before any input", "buf 16\nstart 0\nstop 5\n", ""},
        {"reset returns every buffer with 0 bytes",
         "buf 16\nbuf 16\nbuf 4\nstart 0\npkt 3 04f00102\nreset 9\n",
         "error 3 f00102 3\nlong 0 - 0\nlong 0 - 0\n"},
        {"close returns every buffer without a stop's error",
         "buf 16\nbuf 16\nstart 0\npkt 3 04f00102\nclose 9\n", "long 0 - 0\nlong 0 - 0\nclose\n"},
        {"the add refuses an unprepared and an empty buffer",
         "buf 4 unprepared\nbuf 0\nbuf 0 unprepared\n", "refused 64\nrefused 11\nrefused 64\n"},
        {"a full buffer returns and the message goes on",
         "buf 2\nbuf 2\nbuf 2\nstart 0\npkt 1 04f00102\npkt 2 06037f00\n",
         "long 2 f001 1\nlong 2 0203 1\nerror 1 7f 1\n"},
        {"start twice keeps the first time base",
         "start 10\nstart 50\npkt 60 0ff80000\n", "data 000000f8 50\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new object for each case, so no queued buffer, clock or half-read sysex reaches the
        // next one.
        MidiInScript script;
        // A refused line ends the whole test here, since the output of a partly run script would
        // prove nothing.
        ASSERT_TRUE(script.run(c.script)) << c.name;
        EXPECT_EQ(script.output(), c.output) << c.name;
        EXPECT_FALSE(script.overran()) << c.name;
    }
}

// The lines fail for different reasons: a missing or negative length, a wrong third word, too few
// or non-hex digits, a missing time, an unknown verb, an extra word, a time that is no number.
TEST(MidiInDecode, BadScriptLinesAreRefused) {
    for (const char* line : {"buf", "buf -1", "buf 4 prepared", "pkt 1 0990", "pkt 1 0990zz64", "start", "go 1",
                             "stop 1 2", "pkt x 09903c64"}) {
        MidiInScript script;
        EXPECT_FALSE(script.run_line(line)) << line;
        EXPECT_EQ(script.output(), "") << line;
    }
}

}  // namespace
}  // namespace mme
