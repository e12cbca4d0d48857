// The MIDI-out byte parser: MIDI bytes to USB-MIDI event packets. Its whole
// state is a 4-byte word that the sender keeps between requests (status,
// two collected bytes, their count), so any number of senders can share a
// port, each with its own running status and system-exclusive message.
//
// No kernel header: the multimedia driver compiles this file too, to know the
// state the kernel's parse leaves.
#pragma once

// A packet is a little-endian word: cable << 4 | code index in the low byte,
// then the three MIDI bytes.
class MidiPacketSink {
  public:
    virtual void Put(unsigned int packet) = 0;

  protected:
    ~MidiPacketSink() = default;
};

// The state word's bytes: 0 status (a channel status kept as running status,
// 0xF0 while a system-exclusive message is collected, 0xF1..0xF3 waiting for
// data, 0 none), 1 and 2 the collected bytes, 3 their count (0..2).
struct MidiParserState {
    unsigned char Status;
    unsigned char Byte1;
    unsigned char Byte2;
    unsigned char Count;
};

MidiParserState MidiStateFromWord(unsigned int word);
unsigned int MidiStateToWord(MidiParserState state);

// Sends the end packet of a system-exclusive message in progress; then no
// status. Nothing for any other status.
void EndSysex(MidiParserState* state, unsigned char cable, MidiPacketSink* sink);
// One byte of a long message.
void ParseMidiByte(MidiParserState* state, unsigned char byte, unsigned char cable, MidiPacketSink* sink);
// One short-message word (byte 0 in the low byte: a status or the first data
// byte under running status, then up to two data bytes).
void MidiOutShortMessage(MidiParserState* state, unsigned int message, unsigned char cable,
                         MidiPacketSink* sink);
