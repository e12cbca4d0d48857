#pragma once
// The host-port observer: a developer's recorder of the CPU's accesses to the
// DSP. It reassembles program-port words, counts them per command, keeps the
// last word written at every place and logs each access into a bounded list.
// It never changes the DSP or the board.
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace machine::zoa {

struct CmdCount {
    uint64_t writes = 0;
    uint64_t reads = 0;
    bool operator==(const CmdCount&) const = default;
};

// A complete program-port word.
struct WordEntry {
    uint64_t instructions = 0;
    uint32_t pc = 0;
    uint32_t word = 0;
    uint16_t word_address = 0;
    uint8_t command = 0;
    uint8_t read = 0;
    bool operator==(const WordEntry&) const = default;
};

// A configuration or control write.
struct ControlEntry {
    uint64_t instructions = 0;
    uint32_t pc = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t size = 0;
    bool operator==(const ControlEntry&) const = default;
};

using Entry = std::variant<WordEntry, ControlEntry>;

inline constexpr uint64_t BOARD_LOG_LIMIT = 2'000'000;

class Zoa {
  public:
    std::vector<Entry> entries;
    uint64_t limit = BOARD_LOG_LIMIT;
    uint64_t dropped = 0;
    std::map<std::pair<uint8_t, uint16_t>, uint32_t> last_words;
    std::map<uint8_t, CmdCount> commands;
    uint64_t control_writes = 0;
    uint64_t fifo_bytes = 0;
    bool pending_valid = false;
    uint16_t pending_addr = 0;
    uint32_t pending_word = 0;
    bool command_valid = false;
    uint8_t command = 0;
    bool enabled = false;

    // One CPU access of `size` bytes (1-4) with the value read or written.
    void observe(uint64_t instructions, uint32_t pc, uint32_t address, uint8_t size, uint32_t value,
                 bool read);

  private:
    void log(Entry e);
    void program_byte(uint64_t instructions, uint32_t pc, uint32_t address, uint8_t byte, bool read);
};

}  // namespace machine::zoa
