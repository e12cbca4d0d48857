// MIDI input as the multimedia driver hands it to its client: the unit's
// USB-MIDI event packets decoded into short messages (MIM_DATA) and system-
// exclusive bytes assembled into the client's long-message buffers, returned
// with MIM_LONGDATA or MIM_LONGERROR. Written over a port (the instance's
// buffer queue, its callbacks and its clock), so that the Linux tests and the
// fuzz target run the driver's own code. Plain C++ with no Windows header.
#pragma once

#include <stdint.h>

namespace mme {

// The callback messages, as WinMM numbers them.
constexpr uint32_t kMimData = 0x3C3;
constexpr uint32_t kMimLongData = 0x3C4;
constexpr uint32_t kMimLongError = 0x3C6;

// The buffer at the head of the queue, as the assembler sees it.
struct MidiInBufferView {
    uint8_t* data;
    uint32_t length;     // dwBufferLength
    uint32_t* recorded;  // dwBytesRecorded
};

// What the assembler needs of an open device.
class MidiInPort {
  public:
    // The head of the buffer queue (under the queue's lock); false when the
    // queue is empty.
    virtual bool head(MidiInBufferView& view) = 0;
    // Takes the head off the queue, marks it done and calls the client back
    // with `message` (kMimLongData or kMimLongError) and `time`.
    virtual void return_head(uint32_t message, uint32_t time) = 0;
    // Calls the client back with MIM_DATA, the message and `time`.
    virtual void short_message(uint32_t message, uint32_t time) = 0;
    // The clock in milliseconds (timeGetTime).
    virtual uint32_t now_ms() = 0;

  protected:
    ~MidiInPort() = default;
};

// The assembler's state of one open device.
struct MidiInState {
    volatile long started = 0;  // 1 between the start and a stop, reset or close (written by interlocked calls on Windows)
    uint32_t start_time = 0;
    uint32_t sysex_time = 0;  // when the open system-exclusive message began; 0 when none is open
};

// One event packet (byte 0, the cable and code index, in the low byte).
void DecodeMidiInEvent(MidiInState& state, MidiInPort& port, uint32_t event);

// A short message, reported while started.
void ShortInput(MidiInState& state, MidiInPort& port, uint32_t message);

// One system-exclusive byte; `final` when its packet ended the message
// without an 0xF7.
void SysexInput(MidiInState& state, MidiInPort& port, uint8_t byte, bool final);

// The start: the time base is now.
void StartMidiInput(MidiInState& state, MidiInPort& port);

// After the stop (and the read that emptied the kernel's ring with `started`
// already clear): a head holding bytes of an unfinished message returns with
// MIM_LONGERROR.
void FlushStoppedMidiInput(MidiInState& state, MidiInPort& port);

}  // namespace mme
