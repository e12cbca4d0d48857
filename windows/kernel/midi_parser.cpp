/*
 * Turns MIDI bytes and short messages into 4-byte USB-MIDI packets and hands each finished packet
 * to the caller's sink. The caller unpacks its state word, parses any number of bytes or messages
 * with it and packs it again, and nothing is kept here between calls. The byte parser collects
 * data bytes until a packet is full, while the short-message path has the whole message at once.
 * Both work on the same status and count and end an open system-exclusive message through the same
 * routine, so a sender may mix them on one state.
 */
#include "windows/kernel/midi_parser.h"

namespace {

// For a channel message the code index is the status's high nibble: cable 0, index 9 and bytes 90
// 3C 7F give 0x7F3C9009. The mask on the low byte cuts a cable number to its low four bits.
void Send(MidiPacketSink* sink, unsigned char cable, unsigned int codeIndex, unsigned int b1, unsigned int b2,
          unsigned int b3) {
    sink->Put(((static_cast<unsigned int>(cable) << 4 | codeIndex) & 0xFF) | (b1 & 0xFF) << 8 |
              (b2 & 0xFF) << 16 | (b3 & 0xFF) << 24);
}

// The collected bytes may stay stale, because with a count of 0 Byte1 is written before it is
// read.
void Clear(MidiParserState* state) {
    state->Status = 0;
    state->Count = 0;
}

}  // namespace

// Takes any word without a range check, so the parser must cope with every status and count.
// 0x027EF0F0 is a system-exclusive message with F0 and 7E collected.
MidiParserState MidiStateFromWord(unsigned int word) {
    MidiParserState state;
    state.Status = static_cast<unsigned char>(word);
    state.Byte1 = static_cast<unsigned char>(word >> 8);
    state.Byte2 = static_cast<unsigned char>(word >> 16);
    state.Count = static_cast<unsigned char>(word >> 24);
    return state;
}

unsigned int MidiStateToWord(MidiParserState state) {
    return static_cast<unsigned int>(state.Status) | static_cast<unsigned int>(state.Byte1) << 8 |
           static_cast<unsigned int>(state.Byte2) << 16 | static_cast<unsigned int>(state.Count) << 24;
}

void EndSysex(MidiParserState* state, unsigned char cable, MidiPacketSink* sink) {
    if (state->Status != 0xF0) {
        return;
    }
    // A count outside 0..2 comes only from a sender's word: the message ends
    // as if nothing was collected.
    if (state->Count == 1) {
        Send(sink, cable, 6, state->Byte1, 0xF7, 0);
    } else if (state->Count == 2) {
        Send(sink, cable, 7, state->Byte1, state->Byte2, 0xF7);
    } else {
        // Count 0 means the last data byte filled a packet, so F7 goes alone.
        Send(sink, cable, 5, 0xF7, 0, 0);
    }
    Clear(state);
}

void ParseMidiByte(MidiParserState* state, unsigned char b, unsigned char cable, MidiPacketSink* sink) {
    // Real-time bytes go out at once and leave the state alone, so one may fall between the data
    // bytes of another message.
    if (b >= 0xF8) {
        Send(sink, cable, 15, b, 0, 0);
        return;
    }
    if (b >= 0x80) {
        // This also sends the F7 that ends a message, which is why the F7 case below does nothing.
        // Outside such a message F7 keeps the running status and any collected byte.
        EndSysex(state, cable, sink);
        switch (b) {
            case 0xF0:
                state->Status = 0xF0;
                // F0 counts as the first collected byte: F0 7E 09 fills the first packet.
                state->Byte1 = 0xF0;
                state->Count = 1;
                break;
            case 0xF6:
                Send(sink, cable, 5, 0xF6, 0, 0);
                Clear(state);
                break;
            case 0xF7:
                break;
            case 0xF4:
            case 0xF5:
                Clear(state);
                break;
            default:  // 0xF1..0xF3, channel statuses
                state->Status = b;
                state->Count = 0;
        }
        return;
    }
    unsigned char status = state->Status;
    // Channel statuses lose their channel number here. System statuses differ only in the low
    // nibble and are compared whole.
    unsigned char kind = status < 0xF0 ? static_cast<unsigned char>(status & 0xF0) : status;
    switch (kind) {
        case 0xC0:
        case 0xD0:
            Send(sink, cable, status >> 4, status, b, 0);
            state->Count = 0;
            break;
        case 0xF0:
            if (state->Count == 0) {
                state->Byte1 = b;
                state->Count = 1;
            } else if (state->Count == 1) {
                state->Byte2 = b;
                state->Count = 2;
            } else {
                Send(sink, cable, 4, state->Byte1, state->Byte2, b);
                state->Count = 0;
            }
            break;
        case 0xF1:
        case 0xF3:
            Send(sink, cable, 2, status, b, 0);
            Clear(state);
            break;
        case 0xF2:
            if (state->Count == 0) {
                state->Byte1 = b;
                state->Count = 1;
            } else {
                Send(sink, cable, 3, 0xF2, state->Byte1, b);
                Clear(state);
            }
            break;
        case 0x80:
        case 0x90:
        case 0xA0:
        case 0xB0:
        case 0xE0:
            // The status stays after the packet, so 90 3C 40 3E 40 gives two note packets.
            if (state->Count == 0) {
                state->Byte1 = b;
                state->Count = 1;
            } else {
                Send(sink, cable, status >> 4, status, state->Byte1, b);
                state->Count = 0;
            }
            break;
        default:  // no status (or one a sender's word made up): ignored
            break;
    }
}

void MidiOutShortMessage(MidiParserState* state, unsigned int message, unsigned char cable,
                         MidiPacketSink* sink) {
    unsigned char m0 = static_cast<unsigned char>(message);
    unsigned char d1, d2, status;
    if (m0 >= 0xF8) {
        Send(sink, cable, 15, m0, 0, 0);
        return;
    }
    if (m0 >= 0x80) {
        EndSysex(state, cable, sink);
        status = m0;
        d1 = static_cast<unsigned char>(message >> 8);
        d2 = static_cast<unsigned char>(message >> 16);
    } else {
        status = state->Status;
        if (status == 0xF0) {
            EndSysex(state, cable, sink);
        }
        d1 = m0;
        d2 = static_cast<unsigned char>(message >> 8);
    }
    unsigned char kind = status >= 0x80 && status < 0xF0 ? static_cast<unsigned char>(status & 0xF0) : status;
    switch (kind) {
        case 0x80:
        case 0x90:
        case 0xA0:
        case 0xB0:
        case 0xE0:
            // A data byte with its high bit set drops the message and the running status with it.
            // 0x00403C90 passes, with d1 = 3C and d2 = 40.
            if (d1 < 0x80 && d2 < 0x80) {
                Send(sink, cable, status >> 4, status, d1, d2);
                state->Status = status;
            } else {
                state->Status = 0;
            }
            break;
        case 0xC0:
        case 0xD0:
            if (d1 < 0x80) {
                Send(sink, cable, status >> 4, status, d1, 0);
                state->Status = status;
            } else {
                state->Status = 0;
            }
            break;
        case 0xF0:
            state->Status = 0xF0;
            state->Byte1 = 0xF0;
            state->Count = 1;
            // Returns past the reset at the end, which would lose the collected F0.
            return;
        case 0xF1:
        case 0xF3:
            if (d1 < 0x80) {
                Send(sink, cable, 2, status, d1, 0);
            }
            state->Status = 0;
            break;
        case 0xF2:
            if (d1 < 0x80 && d2 < 0x80) {
                Send(sink, cable, 3, 0xF2, d1, d2);
            }
            state->Status = 0;
            break;
        case 0xF6:
            Send(sink, cable, 5, 0xF6, 0, 0);
            state->Status = 0;
            break;
        case 0xF7:
            return;
        default:
            state->Status = 0;
    }
    // Drops a data byte that ParseMidiByte had collected, so it can't join a later message.
    state->Count = 0;
}
