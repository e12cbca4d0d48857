#pragma once
// Saving a running machine. The machine payload is the machine record followed
// by the DSP device's saved form, with nothing before, between or after them.
// It is the content of a snapshot file, the unit of state deltas and the form
// through which a machine is copied.
//
// Snapshot file (little-endian): "QFEMSNAP", the format version (u32, 7), then
// one zlib stream whose inflated content is the payload. Nothing after the end
// of the zlib stream is ever looked at.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kwo/record.h"

namespace machine {

class Machine;
class Dsp;

namespace snapshot {

inline constexpr char MAGIC[8] = {'Q', 'F', 'E', 'M', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t FORMAT_VERSION = 7;
inline constexpr size_t HEADER_LEN = 12;
// Buffer sizes of the file and of the zlib stream on it.
inline constexpr size_t FILE_BUFFER = 8192;
inline constexpr size_t ZLIB_BUFFER = 32768;

// The failure of a snapshot-file operation: a kind and a message.
struct IoError {
    enum class Kind : uint8_t {
        Os,             // the operating system's error; `os_error` holds its number
        InvalidData,    // a format fault found in the file
        InvalidInput,   // a corrupt zlib stream
        UnexpectedEof,  // the file or its zlib stream ends early
        Decode,         // the payload does not decode; `decode` holds the fault
    };
    Kind kind = Kind::InvalidData;
    int os_error = 0;
    std::string message;
    std::optional<kwo::record::DecodeError> decode;

    static IoError os(int error, std::string context);
    static IoError invalid_data(std::string m) { return {Kind::InvalidData, 0, std::move(m), {}}; }
    static IoError invalid_input(std::string m) { return {Kind::InvalidInput, 0, std::move(m), {}}; }
    static IoError eof(std::string m) { return {Kind::UnexpectedEof, 0, std::move(m), {}}; }
    static IoError decoding(kwo::record::DecodeError e);

    std::string display() const { return message; }
    kwo::Error to_error() const { return kwo::Error(message); }
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace snapshot

// The machine record alone, without the DSP device.
std::vector<uint8_t> encode_machine_payload(const Machine& m);
// Reads a machine record from the reader's position and leaves the position
// right after it. The machine's DSP device is a default one, for the caller to
// replace with the device decoded from the bytes that follow.
std::expected<std::unique_ptr<Machine>, kwo::record::DecodeError> decode_machine_payload(
    kwo::record::SliceReader& r);
std::expected<std::unique_ptr<Machine>, kwo::record::DecodeError> decode_machine_payload(
    std::span<const uint8_t> bytes);

namespace dsp {
// The device's saved form; the engine always in the portable engine's form.
std::vector<uint8_t> encode_dsp_payload(const Dsp& d);
// A device decoded from its saved form holds the portable engine.
std::expected<Dsp, kwo::record::DecodeError> decode_dsp_payload(kwo::record::SliceReader& r);
std::expected<Dsp, kwo::record::DecodeError> decode_dsp_payload(std::span<const uint8_t> bytes);
}  // namespace dsp

namespace delta {
// The inflated payload of a snapshot file, not decoded.
snapshot::IoResult<std::vector<uint8_t>> snapshot_payload(const std::string& path);
}  // namespace delta

}  // namespace machine
