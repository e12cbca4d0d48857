/*
 * Turns the CPU's halfword writes into flash commands: write16 steps the shared state through the
 * unlock sequences, and the last write programs a halfword or erases. The header's read methods
 * look at that same state to choose between array contents and IDs.
 */
#include "machine/flash.h"

#include <algorithm>

namespace machine {

using flash::State;

Flash::Flash(std::vector<uint8_t> image) : data(std::move(image)) {
    ids = {0x0001, uint16_t(data.size() == 0x800000 ? 0x22CB : 0x22F9)};
}

// ANDs the value in, so bits only go from 1 to 0: 0x3C over 0xF0 leaves 0x30. Setting bits again
// takes an erase.
void Flash::program(uint32_t address, uint16_t value) {
    uint32_t n = address & mask() & ~1u;
    data[n] &= uint8_t(value);
    data[n + 1] &= uint8_t(value >> 8);
    dirty = true;
    state = State::Read;
}

// The first 64 KiB has 8 KiB sectors, the rest 64 KiB: 0x5123 clears 0x4000-0x5FFF. The end is
// clamped for images shorter than a sector; the caller sets dirty.
void Flash::erase_sector(uint32_t address) {
    uint64_t o = address & mask();
    uint64_t start = o < 0x10000 ? (o & 0xE000) : (o & 0xFFFF0000);
    uint64_t length = o < 0x10000 ? 0x2000 : 0x10000;
    uint64_t end = std::min<uint64_t>(start + length, data.size());
    std::fill(data.begin() + start, data.begin() + end, 0xFF);
}

void Flash::write16(uint32_t address, uint16_t value) {
    // Halfword index, so byte address 0xAAA gives 0x555.
    uint32_t at = (address >> 1) & 0x7FF;
    uint8_t command = uint8_t(value);
    // Must come first, or data such as 0xF0 would be taken as a command.
    if (state == State::Program) {
        program(address, value);
        return;
    }
    if (command == 0xF0) {
        state = State::Read;
        return;
    }
    if (command == 0xAA && at == 0x555) {
        switch (state) {
            case State::Read:
            case State::Autoselect:
                state = State::Unlock1;
                return;
            case State::EraseSetup:
                state = State::EraseUnlock1;
                return;
            default:
                state = State::Read;
                return;
        }
    }
    if (command == 0x55) {
        switch (state) {
            case State::Unlock1:
                state = at == 0x2AA ? State::Unlock2 : State::Read;
                return;
            case State::EraseUnlock1:
                state = at == 0x2AA ? State::EraseUnlock2 : State::Read;
                return;
            case State::Autoselect:
                return;
            default:
                state = State::Read;
                return;
        }
    }
    if (state == State::Unlock2 && at == 0x555) {
        if (command == 0x90) {
            state = State::Autoselect;
            return;
        }
        if (command == 0xA0) {
            state = State::Program;
            return;
        }
        if (command == 0x80) {
            state = State::EraseSetup;
            return;
        }
    }
    if (state == State::EraseUnlock2 && command == 0x10 && at == 0x555) {
        std::fill(data.begin(), data.end(), 0xFF);
        dirty = true;
        state = State::Read;
        return;
    }
    // No unlock address is checked here, because the address selects the sector.
    if (state == State::EraseUnlock2 && command == 0x30) {
        erase_sector(address);
        dirty = true;
        state = State::Read;
        return;
    }
    // An unmatched write abandons a partial sequence, but ID mode survives it.
    if (state != State::Autoselect) state = State::Read;
}

}  // namespace machine
