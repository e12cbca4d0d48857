#pragma once
// The native ZOA chip behind an abstract interface, and the flat functions
// through which the board drives it. A chip is made by zoa_native_create and
// freed by zoa_native_destroy; every other function needs a live handle and
// does not check it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zoa_native {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Called for every received input word: (context, slot index) -> sample.
using ReceiveFn = i32 (*)(void* context, u8 slot);

class ChipBase {
  public:
    virtual ~ChipBase() = default;
    virtual void reset() = 0;
    virtual void hostWrite(u32 address, u8 value) = 0;
    virtual u8 hostRead(u32 address) const = 0;
    virtual u32 readHostReg() const = 0;
    virtual void writePMem(u16 address, u8 value) = 0;
    virtual void writePMem32(u16 index, u32 word) = 0;
    virtual u8 config(u32 index) const = 0;
    virtual void setExternalClock(bool on) = 0;
    virtual void setDintFrameCycles(u32 cycles) = 0;
    virtual void setEramCompression(bool on) = 0;
    virtual void setInhibitFastPath(bool on) = 0;
    virtual void setReceive(ReceiveFn fn, void* context) = 0;
    virtual void writeGram(i32 value, u8 slot) = 0;
    virtual i32 readGram(u8 slot) const = 0;
    // n slots first, first + step, ... (each as u8) at once, as n readGram or
    // writeGram calls in that order would.
    virtual void readGramRun(u8 first, u8 step, u32 n, i32* out) const = 0;
    virtual void writeGramRun(const i32* values, u8 first, u8 step, u32 n) = 0;
    virtual void writeIram(u32 core, i32 value, u8 slot) = 0;
    virtual i32 readIram(u32 core, u8 slot) const = 0;
    virtual void runProgram(u32 clocks) = 0;
    virtual void sync() = 0;
    virtual u8 readDint() const = 0;
    virtual u32 dintEdgeCount() const = 0;
    virtual void dintEdge(u32 index, u32 out[3]) const = 0;
    virtual void drainDintEdges() = 0;
    virtual u64 inhibitedFrames() const = 0;
    virtual void stats(u64 out[5]) const = 0;
    virtual std::string dumpState(u32 frame, u32 clocks) const = 0;
    virtual bool exportImage(std::vector<u8>& out) const = 0;
    virtual int importImage(const u8* data, size_t length) = 0;
    virtual const std::string& gateReport() const = 0;
};

}  // namespace zoa_native

// Null when eram_bits is not 0, 17, 18 or 19. async = 0 compiles on the caller's thread.
zoa_native::ChipBase* zoa_native_create(zoa_native::u32 eram_bits, int enable, int async);
void zoa_native_destroy(zoa_native::ChipBase* chip);
void zoa_native_host_write(zoa_native::ChipBase* chip, zoa_native::u32 address, zoa_native::u8 value);
zoa_native::u8 zoa_native_host_read(zoa_native::ChipBase* chip, zoa_native::u32 address);
void zoa_native_set_external_clock(zoa_native::ChipBase* chip, int on);
void zoa_native_write_gram(zoa_native::ChipBase* chip, zoa_native::i32 value, zoa_native::u8 slot);
zoa_native::i32 zoa_native_read_gram(zoa_native::ChipBase* chip, zoa_native::u8 slot);
void zoa_native_read_gram_run(zoa_native::ChipBase* chip, zoa_native::u8 first, zoa_native::u8 step,
                              zoa_native::u32 n, zoa_native::i32* out);
void zoa_native_write_gram_run(zoa_native::ChipBase* chip, const zoa_native::i32* values,
                               zoa_native::u8 first, zoa_native::u8 step, zoa_native::u32 n);
void zoa_native_run_program(zoa_native::ChipBase* chip, zoa_native::u32 clocks);
void zoa_native_sync(zoa_native::ChipBase* chip);
zoa_native::u32 zoa_native_dint_edge_count(zoa_native::ChipBase* chip);
void zoa_native_dint_edge(zoa_native::ChipBase* chip, zoa_native::u32 index, zoa_native::u32 out[3]);
void zoa_native_drain_dint_edges(zoa_native::ChipBase* chip);
void zoa_native_stats(zoa_native::ChipBase* chip, zoa_native::u64 out[5]);
// The image's full size (copies min(size, cap) bytes when dst is set and cap > 0), or -1 when refused.
zoa_native::i64 zoa_native_export_image(zoa_native::ChipBase* chip, zoa_native::u8* dst, size_t cap);
// 0 ok; 3 for null data or length 0; otherwise the image reader's code.
int zoa_native_import_image(zoa_native::ChipBase* chip, const zoa_native::u8* data, size_t length);
// The report's length; copies at most cap - 1 bytes and a terminating 0 when dst is set and cap > 0.
size_t zoa_native_gate_report(zoa_native::ChipBase* chip, char* dst, size_t cap);
