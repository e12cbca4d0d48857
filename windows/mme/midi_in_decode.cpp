/*
 * Sorts each 32-bit event packet by its low four bits into a checked short message or a run of
 * system-exclusive bytes. Both paths share MidiInState: nothing is delivered until StartMidiInput
 * has set started, and times go out relative to start_time. A nonzero sysex_time marks a message
 * as open, so bytes that arrive without their 0xF0 are dropped. FlushStoppedMidiInput is for after
 * the stop, when SysexInput already ignores its input.
 */
#include "windows/mme/midi_in_decode.h"

namespace mme {

namespace {

bool IsData(uint8_t byte) { return byte < 0x80; }

}  // namespace

void ShortInput(MidiInState& state, MidiInPort& port, uint32_t message) {
    if (state.started) {
        port.short_message(message, port.now_ms() - state.start_time);
    }
}

void SysexInput(MidiInState& state, MidiInPort& port, uint8_t byte, bool final) {
    if (!state.started) {
        return;
    }
    MidiInBufferView head;
    if (!port.head(head)) {
        // With no buffer queued the open message is given up. A buffer added midway does not
        // receive its tail, because bytes are skipped until the next 0xF0.
        state.sysex_time = 0;
        return;
    }
    if (byte == 0xF0) {
        // A new 0xF0 while the head holds bytes means the previous message never ended. It goes
        // back under its own start time, so sysex_time is renewed only afterwards.
        if (*head.recorded > 0) {
            port.return_head(kMimLongError, state.sysex_time - state.start_time);
            if (!port.head(head)) {
                state.sysex_time = 0;
                return;
            }
        }
        state.sysex_time = port.now_ms();
    } else if (state.sysex_time == 0) {
        return;
    }
    // A full head (none is queued so: the add refuses an empty buffer) goes
    // back before a byte would be stored past its end.
    if (*head.recorded >= head.length) {
        port.return_head(kMimLongData, state.sysex_time - state.start_time);
        if (!port.head(head) || head.length == 0) {
            state.sysex_time = 0;
            return;
        }
    }
    head.data[(*head.recorded)++] = byte;
    if (byte == 0xF7) {
        port.return_head(kMimLongData, state.sysex_time - state.start_time);
        state.sysex_time = 0;
    } else if (*head.recorded >= head.length) {
        // The buffer is full but the message goes on, so sysex_time stays set. With 4-byte buffers
        // an 8-byte message returns two of them, both stamped with the same time.
        port.return_head(kMimLongData, state.sysex_time - state.start_time);
    } else if (final) {
        port.return_head(kMimLongError, state.sysex_time - state.start_time);
        state.sysex_time = 0;
    }
}

void DecodeMidiInEvent(MidiInState& state, MidiInPort& port, uint32_t event) {
    const uint8_t code = event & 0xF;
    const uint8_t b1 = (event >> 8) & 0xFF;
    const uint8_t b2 = (event >> 16) & 0xFF;
    const uint8_t b3 = (event >> 24) & 0xFF;
    const uint32_t two = b1 | b2 << 8;
    // The packet 0x7F3C9009 has code 9 and bytes 0x90, 0x3C and 0x7F, which make the message
    // 0x7F3C90.
    const uint32_t three = two | static_cast<uint32_t>(b3) << 16;
    switch (code) {
    case 0x2:
        if ((b1 == 0xF1 || b1 == 0xF3) && IsData(b2)) {
            ShortInput(state, port, two);
        }
        break;
    case 0x3:
        if (b1 == 0xF2 && IsData(b2) && IsData(b3)) {
            ShortInput(state, port, three);
        }
        break;
    case 0x4:
        SysexInput(state, port, b1, false);
        SysexInput(state, port, b2, false);
        SysexInput(state, port, b3, false);
        break;
    case 0x5:
        // Code 5 serves both a lone 0xF6 and a system-exclusive message that ends in one byte.
        if (b1 == 0xF6) {
            ShortInput(state, port, 0xF6);
        } else {
            SysexInput(state, port, b1, true);
        }
        break;
    case 0x6:
        SysexInput(state, port, b1, false);
        SysexInput(state, port, b2, true);
        break;
    case 0x7:
        SysexInput(state, port, b1, false);
        SysexInput(state, port, b2, false);
        SysexInput(state, port, b3, true);
        break;
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
        // The status nibble must repeat the code and the data bytes must be below 0x80, otherwise
        // the packet is dropped.
        if (b1 >> 4 == code && IsData(b2) && IsData(b3)) {
            ShortInput(state, port, three);
        }
        break;
    case 0xC:
    case 0xD:
        if (b1 >> 4 == code && IsData(b2)) {
            ShortInput(state, port, two);
        }
        break;
    case 0xF:
        if (b1 == 0xF6 || b1 > 0xF7) {
            ShortInput(state, port, b1);
        }
        break;
    default:  // 0x0, 0x1: reserved
        break;
    }
}

void StartMidiInput(MidiInState& state, MidiInPort& port) {
    if (!state.started) {
        // The base is stored before the flag, since input subtracts it once it sees started set. A
        // repeated start leaves the base alone.
        state.start_time = port.now_ms();
        state.started = 1;
    }
}

void FlushStoppedMidiInput(MidiInState& state, MidiInPort& port) {
    MidiInBufferView head;
    // An empty head stays queued.
    if (port.head(head) && *head.recorded > 0) {
        port.return_head(kMimLongError, state.sysex_time - state.start_time);
    }
    state.sysex_time = 0;
}

}  // namespace mme
