/*
 * Runs bytes through the kernel's MIDI parser with a sink that discards the packets, so that only
 * the state changes. The state word is unpacked, advanced and packed again within each call, and
 * the caller keeps it.
 */
#include "windows/mme/midi_out_state.h"

#include "windows/kernel/midi_parser.h"

namespace mme {

namespace {

class Discard : public MidiPacketSink {
  public:
    void Put(unsigned int) override {}
};

}  // namespace

uint32_t MidiOutStateAfterShort(uint32_t state, uint32_t message) {
    if ((message & 0xFF) >= 0xF8) {
        return state;
    }
    MidiParserState parser = MidiStateFromWord(state);
    Discard sink;
    MidiOutShortMessage(&parser, message, 0, &sink);
    return MidiStateToWord(parser);
}

uint32_t MidiOutStateAfterLong(uint32_t state, const uint8_t* bytes, uint32_t count) {
    MidiParserState parser = MidiStateFromWord(state);
    Discard sink;
    for (uint32_t i = 0; i < count; ++i) {
        ParseMidiByte(&parser, bytes[i], 0, &sink);
    }
    return MidiStateToWord(parser);
}

uint32_t MidiOutStateAfterReset(uint32_t state) {
    MidiParserState parser = MidiStateFromWord(state);
    // Only these two fields are cleared; the rest of the word passes through.
    parser.Status = 0;
    parser.Count = 0;
    return MidiStateToWord(parser);
}

}  // namespace mme
