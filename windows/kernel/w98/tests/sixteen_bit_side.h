// The 16-bit multimedia driver's side of the shared blocks, as the tests play
// it: every field reached through its byte offset in the block's format, never
// through the records of shared_rings.h, so that a layout slip in the header
// shows. State bytes and indexes are accessed with the orders the 16-bit driver
// keeps (a state stored last, read first).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "windows/sim/nt/low_arena.h"

namespace tvkd98_test {

// A generous limit for the loops in which two threads wait for each other:
// only a fault (a packet or buffer that never comes) reaches it. Shared by
// both threads, so that one that gives up releases the other.
class Deadline {
  public:
    bool passed() {
        if (!passed_.load() && std::chrono::steady_clock::now() > end_) passed_ = true;
        return passed_.load();
    }

  private:
    std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> passed_{false};
};

inline uint8_t load_state(const uint8_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }
inline void store_state(uint8_t* at, uint8_t v) { __atomic_store_n(at, v, __ATOMIC_RELEASE); }
inline int16_t load_index(const uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const int16_t*>(at), __ATOMIC_ACQUIRE);
}
inline void store_index(uint8_t* at, int16_t v) {
    __atomic_store_n(reinterpret_cast<int16_t*>(at), v, __ATOMIC_RELEASE);
}

// One wave stream's ring block: the header's position at 0 and sequence at 8,
// entry i at 16 + 24 x i (state 0, length 8, address 12, end stamp 16).
struct WaveSide {
    uint8_t* block;

    uint8_t* entry(int i) const { return block + 16 + 24 * i; }
    uint8_t state(int i) const { return load_state(entry(i)); }
    void set_state(int i, uint8_t s) const { store_state(entry(i), s); }
    void submit(int i, int32_t length, uint32_t address) const {
        std::memcpy(entry(i) + 8, &length, 4);
        std::memcpy(entry(i) + 12, &address, 4);
        set_state(i, 1);
    }
    uint64_t stamp(int i) const {
        uint64_t v;
        std::memcpy(&v, entry(i) + 16, 8);
        return v;
    }
    uint64_t position() const {
        uint64_t v;
        std::memcpy(&v, block, 8);
        return v;
    }
    uint16_t sequence() const {
        uint16_t v;
        std::memcpy(&v, block + 8, 2);
        return v;
    }
    // The states of entries first.. first + count - 1 as digits.
    std::string states(int first, int count) const {
        std::string s;
        for (int i = first; i < first + count; ++i) s += static_cast<char>('0' + state(i % 1024));
        return s;
    }
};

}  // namespace tvkd98_test

namespace tvkd98_test {

// A ring of 4-byte packet slots after a header: the MIDI-out ring (write index
// at 0, read index at 2, no-wait flag at 4, slot i at 8 + 4 x i) or a MIDI-in
// receive buffer (write index at 0, read index at 2, slot i at 4 + 4 x i). A
// slot is full while its byte 0 is non-zero.
struct PacketSide {
    uint8_t* block;
    int first_slot;  // byte offset of slot 0
    int slots;

    uint8_t* slot(int i) const { return block + first_slot + 4 * i; }
    int16_t write_index() const { return load_index(block); }
    int16_t read_index() const { return load_index(block + 2); }
    void set_write_index(int16_t v) const { store_index(block, v); }
    void set_read_index(int16_t v) const { store_index(block + 2, v); }
    void set_no_wait(int16_t v) const { store_index(block + 4, v); }
    bool full(int i) const { return load_state(slot(i)) != 0; }
    // The writer's step: bytes 1 to 3, then byte 0, then the write index.
    bool write(uint32_t packet) const {
        int at = write_index();
        if (full(at)) return false;
        std::memcpy(slot(at) + 1, reinterpret_cast<const uint8_t*>(&packet) + 1, 3);
        store_state(slot(at), static_cast<uint8_t>(packet));
        set_write_index(static_cast<int16_t>(at + 1 == slots ? 0 : at + 1));
        return true;
    }
    // The reader's step: the packet at the read index, if full; cleared.
    bool read(uint32_t* packet) const {
        int at = read_index();
        if (!full(at)) return false;
        std::memcpy(packet, slot(at), 4);
        store_state(slot(at), 0);
        set_read_index(static_cast<int16_t>(at + 1 == slots ? 0 : at + 1));
        return true;
    }
    uint32_t packet_at(int i) const {
        uint32_t v;
        std::memcpy(&v, slot(i), 4);
        return v;
    }
};

}  // namespace tvkd98_test

namespace tvkd98_test {

// The test name of a table row: its description with every character that is
// not a letter or digit as '_'.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

}  // namespace tvkd98_test
