/*
 * Routes a physical access to RAM, flash, a device model or, when nothing else claims the address,
 * a byte-wise latch that remembers what was written. The inline fetch and store serve RAM
 * themselves and call read and write for the rest, where the tests run in order and the first
 * match wins. RAM accesses and flash reads return before touch_devices; everything after it sees
 * devices brought up to date and starts a new epoch. A page bitmap beside this records which RAM
 * pages hold compiled code, so that a write to one gets reported.
 */
#include "machine/board.h"

#include <bit>
#include <cstdio>

#include "kwo/fatal.h"

namespace machine {

namespace {

// Bits of nand_latch, which steer bytes at the NAND data port. Without CHIP_ENABLE the port is
// dead, and COMMAND_LATCH wins if ADDRESS_LATCH is set too.
constexpr uint32_t CHIP_ENABLE = 0x2;
constexpr uint32_t COMMAND_LATCH = 0x4;
constexpr uint32_t ADDRESS_LATCH = 0x1;

// Keeps the newest `limit` entries by dropping the oldest first. The limit must be at least 1,
// since popping an empty queue is undefined.
template <class Q>
void push_bounded(Q& q, uint8_t v, size_t limit) {
    if (q.size() >= limit) q.pop_front();
    q.push_back(v);
}

}  // namespace

kwo::Status Board::check_images(size_t flash_size, Model model, std::optional<size_t> nand_size) {
    // A flash of one byte is a power of two too, but halfword reads need two.
    if (flash_size < 2 || !std::has_single_bit(flash_size))
        return kwo::fail("flash size must be a power of two");
    // The length matters only on the Nq model, because the constructor ignores a NAND image on any
    // other. 0x8400 passes as two units; 0x4201 fails.
    if (nand_size && model == Model::Nq && (*nand_size == 0 || *nand_size % NAND_RAW_UNIT != 0))
        return kwo::fail("raw length must be a non-zero multiple of %u", NAND_RAW_UNIT);
    return {};
}

Board::Board(std::vector<uint8_t> flash_image, Model m, std::optional<std::vector<uint8_t>> nand_image)
    : model(m) {
    std::optional<size_t> nand_size;
    if (nand_image) nand_size = nand_image->size();
    // Must run before the images are moved from, while their sizes can still be read.
    if (auto ok = check_images(flash_image.size(), m, nand_size); !ok)
        kwo::fatal(ok.error().message().c_str());
    if (nand_image && m == Model::Nq) nand.emplace(std::move(*nand_image));
    flash = Flash(std::move(flash_image));
    sdram = RamBytes(SDRAM_SIZE);
    // On other models the area-2 RAM stays empty, so the range test in ram() fails for its
    // addresses and they fall through to the device map.
    if (m == Model::Nq) area2_ram = RamBytes(AREA2_SIZE);
}

// ---- reads

uint32_t Board::read(uint32_t a, uint8_t width) {
    if (const uint8_t* p = ram(a)) {
        uint32_t v = 0;
        std::memcpy(&v, p, width);
        return v;
    }
    if (a < FLASH_END) {
        if (width == 1) return flash.read8(a);
        if (width == 2) return flash.read16(a);
        return flash.read32(a);
    }
    // Lagging device time has to be settled before a register is looked at, or the read would see
    // a past state. Reads need the new epoch as well, since some of them consume data.
    touch_devices();
    const bool nq = model == Model::Nq;
    if (nand) {
        if (a == NAND_LATCH) {
            ++activity;
            return nand_latch;
        }
        if (a >= NAND_DATA && a < NAND_DATA + 4) {
            ++activity;
            uint32_t v = 0;
            // Every byte of a wide access comes from the same port, lowest first: 11, 22, 33, 44
            // (hex) read as 0x44332211. The UART below instead steps the address per byte.
            for (unsigned i = 0; i < width; ++i) v |= uint32_t(nand_data_read()) << (8 * i);
            if (nand_latch & CHIP_ENABLE) nand_stats.bytes_read += width;
            return v;
        }
    }
    if (nq && a >= UART_BASE && a < UART_BASE + 8) {
        ++activity;
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= uint32_t(uart.read(a + i)) << (8 * i);
        return v;
    }
    if (a >= ONCHIP_BASE) {
        ++activity;
        return sh7750.read(a, width);
    }
    if (nq && a >= VIDEO_BASE && a < VIDEO_END) {
        ++activity;
        uint32_t offset = a - VIDEO_BASE;
        if (width == 1) return video.read8(offset);
        if (width == 2) return video.read16(offset);
        return video.read32(offset);
    }
    return io_read(a, width);
}

uint8_t Board::nand_data_read() {
    if (!(nand_latch & CHIP_ENABLE)) return 0xFF;
    return nand->read_byte();
}

uint32_t Board::io_read(uint32_t a, uint8_t width) {
    const bool host_port = a >= HOST_PORT_BASE && a < HOST_PORT_END;
    // With audio disabled the window loses its special meaning, and its addresses are noted and
    // latched like unclaimed ones.
    const bool output_window = model == Model::Nq && audio_enabled && (a >> 16) == (DSP_OUTPUT_WINDOW >> 16);
    if (!host_port && !output_window) note(a, false, 0, width);
    uint32_t v = 0;
    if (output_window) {
        // A read of any width takes one whole entry from the queue, and an empty queue reads as
        // zero.
        if (!dsp.output.empty()) {
            v = uint32_t(dsp.output.front());
            dsp.output.pop_front();
        }
        // Width 4 is left out because shifting a 32-bit value by 32 is undefined. Width 2 gives
        // the mask 0xFFFF.
        if (width < 4) v &= (1u << (8 * width)) - 1;
    } else if (host_port) {
        for (unsigned i = 0; i < width; ++i) v |= uint32_t(dsp.host_read(a + i)) << (8 * i);
    } else {
        // Bytes never written read as zero: after a lone byte write of 0x12 to a + 1, a 32-bit
        // read at a returns 0x1200.
        for (unsigned i = 0; i < width; ++i) {
            auto it = latch.find(a + i);
            if (it != latch.end()) v |= uint32_t(it->second) << (8 * i);
        }
    }
    if (observer.enabled && (host_port || (model == Model::Nq && a <= 0x0403FFFF)))
        observer.observe(observer_stamp, trace_pc, a, width, v, true);
    return v;
}

// ---- writes

void Board::write(uint32_t a, uint8_t width, uint32_t value) {
    if (uint8_t* p = ram(a)) {
        std::memcpy(p, &value, width);
        if (write_tracking) code_page_written(a);
        return;
    }
    touch_devices();
    const bool nq = model == Model::Nq;
    if (nand && a == NAND_LATCH) {
        nand_latch = uint8_t(value);
        push_bounded(nand_stats.recent_latches, nand_latch, 32);
        return;
    }
    if (nand && a >= NAND_DATA && a < NAND_DATA + 4) {
        for (unsigned i = 0; i < width; ++i) nand_data_write(uint8_t(value >> (8 * i)));
        return;
    }
    if (nq && a >= UART_BASE && a < UART_BASE + 8) {
        ++activity;
        for (unsigned i = 0; i < width; ++i) uart.write(a + i, uint8_t(value >> (8 * i)));
        return;
    }
    if (a >= ONCHIP_BASE) {
        sh7750.write(a, width, value);
        return;
    }
    if (nq && a >= VIDEO_BASE && a < VIDEO_END) {
        uint32_t offset = a - VIDEO_BASE;
        if (width == 1)
            video.write8(offset, uint8_t(value));
        else if (width == 2)
            video.write16(offset, uint16_t(value));
        else
            video.write32(offset, value);
        return;
    }
    if (a >= FLASH_END) {
        io_write(a, width, value);
        return;
    }
    flash_written = true;
    ++flash_epoch;
    // The flash takes halfwords, so a word is split low half first: 0xAABBCCDD at 0x100 becomes
    // 0xCCDD at 0x100, then 0xAABB at 0x102.
    if (width == 4) {
        flash.write16(a, uint16_t(value));
        flash.write16(a + 2, uint16_t(value >> 16));
    } else {
        flash.write16(a & 0x3FFFFFE, uint16_t(value));
    }
}

// Callers must have checked that a NAND is present. Bytes sent while the chip is disabled are
// dropped and not counted.
void Board::nand_data_write(uint8_t byte) {
    if (!(nand_latch & CHIP_ENABLE)) return;
    nand_stats.bytes_written += 1;
    if (nand_latch & COMMAND_LATCH) {
        nand_stats.commands[byte] += 1;
        push_bounded(nand_stats.recent_commands, byte, 16);
        nand->command(byte);
    } else if (nand_latch & ADDRESS_LATCH) {
        nand->address(byte);
    } else {
        nand->write_byte(byte);
    }
}

void Board::io_write(uint32_t a, uint8_t width, uint32_t value) {
    const bool host_port = a >= HOST_PORT_BASE && a < HOST_PORT_END;
    const bool input_window =
        model == Model::Nq && audio_enabled && a >= DSP_INPUT_WINDOW && a < DSP_OUTPUT_WINDOW;
    if (!host_port && !input_window) note(a, true, value, width);
    if (input_window) {
        if (width == 4) dsp.push_input(int32_t(value));
    } else if (host_port) {
        for (unsigned i = 0; i < width; ++i) dsp.host_write(a + i, uint8_t(value >> (8 * i)));
    } else {
        for (unsigned i = 0; i < width; ++i) latch[a + i] = uint8_t(value >> (8 * i));
    }
    if (observer.enabled && (host_port || (model == Model::Nq && a <= 0x0403FFFF)))
        observer.observe(observer_stamp, trace_pc, a, width, value, false);
}

void Board::note(uint32_t a, bool is_write, uint32_t value, uint8_t width) {
    auto [it, inserted] = access_stats.try_emplace(a);
    AccessStat& s = it->second;
    if (inserted) s.pc = trace_pc;
    // Only the first access to an address is printed, whichever direction it has; a write that
    // follows a read of the same address is counted silently.
    const bool first = s.reads == 0 && s.writes == 0;
    if (is_write) {
        s.writes += 1;
        s.last = value;
    } else {
        s.reads += 1;
    }
    if (first && trace_io) {
        if (is_write)
            std::fprintf(stderr, "io: pc=%08x W%u %08x = 0x%x\n", trace_pc, 8u * width, a, value);
        else
            std::fprintf(stderr, "io: pc=%08x R%u %08x\n", trace_pc, 8u * width, a);
    }
}

std::optional<uint32_t> Board::ram_value(uint32_t a, uint8_t width) const {
    const uint8_t* p = ram(a);
    if (!p) return std::nullopt;
    // Clamp an access that would run past the end of the RAM.
    const bool in_sdram = (a >> 26) == (SDRAM_BASE >> 26);
    const uint64_t end =
        in_sdram ? uint64_t(SDRAM_BASE) + SDRAM_SIZE : uint64_t(AREA2_BASE) + area2_ram.size();
    // An access that straddles the end yields no value rather than a partial one: four bytes
    // starting two before the end reach end + 2.
    if (a + uint64_t(width) > end) return std::nullopt;
    uint32_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}

// ---- compiled-code pages

void Board::mark_code_page(uint32_t address) {
    // 1024 words of 64 bits cover 65536 pages of 4 KiB, exactly the addresses up to 0x0FFFFFFF.
    // Address 0x0C012345 is page 0xC012, kept in word 0x300, bit 18.
    if (code_pages.empty()) code_pages.assign(1024, 0);
    if (address > 0x0FFFFFFF) return;
    uint32_t page = address >> 12;
    if ((page >> 6) >= code_pages.size()) return;
    code_pages[page >> 6] |= uint64_t(1) << (page & 63);
    write_tracking = true;
}

// Clearing the bit on the first hit lists a page once, however many writes follow, until
// mark_code_page sets it again. The shift by 18 is the page shift of 12 plus 6 for the word index.
void Board::code_page_written(uint32_t address) {
    uint32_t word = address >> 18;
    if (word >= code_pages.size()) return;
    uint64_t bit = uint64_t(1) << ((address >> 12) & 63);
    if (!(code_pages[word] & bit)) return;
    code_pages[word] &= ~bit;
    written_code_pages.push_back(address & ~0xFFFu);
}

// Flash counts as plain for reads only, because a write there is handed to the flash model and
// moves flash_epoch.
bool Board::is_plain_memory(uint32_t address, bool is_write) const {
    if (ram(address)) return true;
    return !is_write && address < FLASH_END;
}

}  // namespace machine
