/*
 * Sorts each observed CPU access by address and records it. Program-port bytes are gathered into
 * words, which are counted and logged under the latest command byte, so accesses must arrive in
 * the order they happened. Configuration and control writes are logged whole, while sample traffic
 * only adds to a byte count.
 */
#include "machine/zoa.h"

#include "sh4/memory_map.h"

namespace machine::zoa {

namespace {

namespace map = sh4::memory_map;

// The host port: the program words, then the configuration bytes.
constexpr uint32_t PROGRAM_BASE = map::HOST_PORT_BASE;
constexpr uint32_t PROGRAM_END = map::HOST_PORT_BASE + 0x2000;
constexpr uint32_t CONFIG_END = map::HOST_PORT_BASE + 0x2006;
constexpr uint32_t COMMAND_BYTE = map::HOST_PORT_BASE + 0x2003;
// Area 1: the sample windows (input, then output), then the control registers.
constexpr uint32_t SAMPLE_BASE = map::DSP_INPUT_WINDOW;
constexpr uint32_t SAMPLE_END = map::DSP_OUTPUT_END;
constexpr uint32_t CONTROL_END = map::DSP_INPUT_WINDOW + 0x40000;

}  // namespace

void Zoa::log(Entry e) {
    // A full list keeps its earliest entries; later ones only raise the dropped count.
    if (entries.size() < limit)
        entries.push_back(e);
    else
        dropped += 1;
}

void Zoa::program_byte(uint64_t instructions, uint32_t pc, uint32_t address, uint8_t byte, bool read) {
    const uint16_t w = uint16_t(address >> 2);
    const uint32_t lane = address & 3;
    // Bytes gathered for another word address are discarded here, and lanes not seen stay 0.
    uint32_t word = pending_valid && pending_addr == w ? pending_word : 0;
    word |= uint32_t(byte) << (8 * lane);
    // Lane 3 completes the word, whichever lanes came before it.
    if (lane != 3) {
        pending_valid = true;
        pending_addr = w;
        pending_word = word;
        return;
    }
    pending_valid = false;
    // Words completed before any command byte count under key 0.
    const uint8_t key = command_valid ? command : 0;
    CmdCount& count = commands[key];
    if (read) {
        count.reads += 1;
    } else {
        count.writes += 1;
        last_words[{key, w}] = word;
    }
    log(WordEntry{instructions, pc, word, w, key, uint8_t(read ? 1 : 0)});
}

void Zoa::observe(uint64_t instructions, uint32_t pc, uint32_t address, uint8_t size, uint32_t value,
                  bool read) {
    if (!enabled) return;
    if (address >= PROGRAM_BASE && address < PROGRAM_END) {
        for (uint32_t i = 0; i < size; ++i)
            program_byte(instructions, pc, address + i, uint8_t(value >> (8 * i)), read);
    } else if (address >= PROGRAM_END && address < CONFIG_END) {
        if (read) return;
        for (uint32_t i = 0; i < size; ++i) {
            // A 4-byte write at PROGRAM_END reaches the command byte at i = 3, so the command is
            // bits 24 to 31 of the value.
            if (address + i != COMMAND_BYTE) continue;
            command_valid = true;
            command = uint8_t(value >> (8 * i));
            // Drops a half-gathered word, so that it can't complete under the new command.
            pending_valid = false;
        }
        control_writes += 1;
        log(ControlEntry{instructions, pc, address, value, size});
    } else if (address >= SAMPLE_BASE && address < SAMPLE_END) {
        fifo_bytes += size;
    } else if (address >= SAMPLE_END && address < CONTROL_END && !read) {
        control_writes += 1;
        log(ControlEntry{instructions, pc, address, value, size});
    }
}

}  // namespace machine::zoa
