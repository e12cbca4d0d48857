/*
 * Emulates the flash device as a state machine driven one byte at a time. A command byte picks the
 * mode, address bytes then set the page and column, and data bytes move through read_byte or
 * write_byte. Programming gathers a page in a buffer and changes the image only at the confirming
 * command; an erase likewise waits for a second command after its address.
 */
#include "machine/nand.h"

#include <algorithm>

namespace machine {

using nand::Mode;
using nand::PAGE_BYTES;
using nand::Pointer;

// Two row bytes reach 65,536 pages, so a larger device takes a third. Reads and programs also send
// a column byte first; an erase has none.
unsigned Nand::cycles_needed() const {
    const bool large = page_count > 65536;
    if (mode == Mode::EraseAddress) return large ? 3 : 2;
    return large ? 4 : 3;
}

// The lowest byte comes first: with `first` = 1 and address bytes 0x05, 0x34, 0x12 the row is
// 0x1234.
uint64_t Nand::row_from(unsigned first) const {
    uint64_t row = 0;
    for (unsigned i = first; i < address_count; ++i) row |= uint64_t(address_bytes[i]) << (8 * (i - first));
    return row;
}

void Nand::command(uint8_t c) {
    // The second-half pointer holds for one read operation.
    if (pointer == Pointer::SecondHalf && mode == Mode::ReadData) pointer = Pointer::FirstHalf;
    auto start_address = [&](Mode m) {
        address_count = 0;
        mode = m;
    };
    switch (c) {
        case 0x00:
            pointer = Pointer::FirstHalf;
            start_address(Mode::ReadAddress);
            break;
        case 0x01:
            pointer = Pointer::SecondHalf;
            start_address(Mode::ReadAddress);
            break;
        case 0x50:
            pointer = Pointer::Spare;
            start_address(Mode::ReadAddress);
            break;
        case 0x80:
            start_address(Mode::ProgramAddress);
            break;
        case 0x10:
            if (mode == Mode::ProgramData) {
                uint8_t* p = image.data() + page * PAGE_BYTES;
                // The AND can only clear bits; setting them again takes an erase. Buffer bytes the
                // guest never wrote are still 0xFF and leave the image as it was.
                for (uint32_t i = 0; i < PAGE_BYTES; ++i) p[i] &= page_buffer[i];
                dirty = true;
                mode = Mode::ReadStatus;
            } else {
                mode = Mode::Idle;
            }
            break;
        case 0x60:
            start_address(Mode::EraseAddress);
            break;
        case 0xD0:
            if (mode == Mode::EraseConfirm) {
                // Rounds down to the start of the block: an erase addressed to page 70 clears
                // pages 64 to 95.
                const uint64_t first = page / nand::PAGES_PER_BLOCK * nand::PAGES_PER_BLOCK;
                auto begin = image.begin() + first * PAGE_BYTES;
                std::fill(begin, begin + nand::PAGES_PER_BLOCK * PAGE_BYTES, 0xFF);
                dirty = true;
                mode = Mode::ReadStatus;
            } else {
                mode = Mode::Idle;
            }
            break;
        case 0x70:
            mode = Mode::ReadStatus;
            break;
        case 0x90:
            mode = Mode::ReadId;
            id_position = 0;
            break;
        case 0xFF:
            pointer = Pointer::FirstHalf;
            mode = Mode::Idle;
            break;
        default:
            mode = Mode::Idle;
            break;
    }
}

void Nand::address(uint8_t b) {
    if (mode == Mode::ReadId) {
        id_position = 0;
        return;
    }
    if (mode != Mode::ReadAddress && mode != Mode::ProgramAddress && mode != Mode::EraseAddress) return;
    // The index stays within the four bytes because starting an address zeroes the count and the
    // last cycle leaves the address mode.
    address_bytes[address_count] = b;
    address_count += 1;
    if (address_count < cycles_needed()) return;
    const uint64_t b0 = address_bytes[0];
    switch (mode) {
        case Mode::ReadAddress:
            column = pointer == Pointer::FirstHalf    ? b0
                     : pointer == Pointer::SecondHalf ? 256 + b0
                                                      : 512 + (b0 & 0x0F);
            page = row_from(1) % page_count;
            mode = Mode::ReadData;
            break;
        case Mode::ProgramAddress:
            column = uint64_t(pointer) * 256 + b0;
            page = row_from(1) % page_count;
            page_buffer.fill(0xFF);
            mode = Mode::ProgramData;
            break;
        default:
            page = row_from(0) % page_count;
            mode = Mode::EraseConfirm;
            break;
    }
}

uint8_t Nand::read_byte() {
    switch (mode) {
        case Mode::ReadData: {
            const uint8_t v = image[page * PAGE_BYTES + column];
            column += 1;
            if (column == PAGE_BYTES) {
                // A sequential read begun in the spare area visits only the spare bytes of the
                // following pages; other reads continue at column 0.
                column = pointer == Pointer::Spare ? 512 : 0;
                page = (page + 1) % page_count;
            }
            return v;
        }
        case Mode::ReadStatus:
            return 0xC0;
        case Mode::ReadId: {
            const uint8_t v = id_position < 2 ? id_bytes[id_position] : 0;
            // Stops at the maximum, since wrapping to 0 would return the ID bytes again.
            if (id_position != UINT64_MAX) id_position += 1;
            return v;
        }
        default:
            return 0xFF;
    }
}

void Nand::write_byte(uint8_t byte) {
    if (mode != Mode::ProgramData) return;
    // Bytes past the end of the page are dropped, while the column keeps counting.
    if (column <= PAGE_BYTES - 1) page_buffer[column] = byte;
    if (column != UINT64_MAX) column += 1;
}

}  // namespace machine
