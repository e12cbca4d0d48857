// The MIDI-in assembler driven by a text script, over buffers of its own and
// a clock the script sets: tvmm-rules' "midiin", the tests' and the fuzz
// target's port.
//
// Commands, one a line: "buf LEN [unprepared]" (MIDM_ADDBUFFER), "start T",
// "stop T", "reset T", "close T" (the worker's commands at T ms) and
// "pkt T HEX" (an event packet of four bytes, byte 0 first, read at T).
// Output, a line per callback or refusal: "data MSG TS" (MSG 8 hex digits),
// "long LEN HEX TS", "error LEN HEX TS" (HEX the recorded bytes, "-" for
// none), "refused CODE", "close".
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kwo/error.h"
#include "windows/mme/midi_in_decode.h"

namespace mme {

class MidiInScript : private MidiInPort {
  public:
    // One command; a bad one is an error and changes nothing.
    kwo::Status run_line(const std::string& line);
    // Every line; stops at the first bad one.
    kwo::Status run(const std::string& script);

    const std::string& output() const { return output_; }

    // The fuzz target's checks: the bytes stored into any buffer, and whether
    // a byte was ever stored beyond one's length.
    bool overran() const { return overran_; }

    // MIDM_ADDBUFFER: 0, 11 for a zero length, 64 when not prepared.
    uint32_t add_buffer(uint32_t length, bool prepared);
    void start(uint32_t now);
    void stop(uint32_t now);
    void reset(uint32_t now);
    void close(uint32_t now);
    void packet(uint32_t now, uint32_t event);

    // The bytes of every returned buffer, in the order they came back.
    const std::vector<uint8_t>& returned_bytes() const { return returned_bytes_; }

  private:
    struct Buffer {
        std::vector<uint8_t> data;  // with a guard byte past its length
        uint32_t recorded = 0;
    };

    bool head(MidiInBufferView& view) override;
    void return_head(uint32_t message, uint32_t time) override;
    void short_message(uint32_t message, uint32_t time) override;
    uint32_t now_ms() override { return now_; }

    void give_back_all();

    MidiInState state_;
    std::deque<Buffer> queue_;
    uint32_t now_ = 0;
    std::string output_;
    std::vector<uint8_t> returned_bytes_;
    bool overran_ = false;
};

}  // namespace mme
