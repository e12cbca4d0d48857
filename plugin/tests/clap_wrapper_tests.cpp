// The CLAP wrapper's event handling in-process: raw MIDI decoded so that its
// bytes come out unchanged, the note events that give nothing, the transport,
// the split of a block at its transport events, and parameter values, texts
// and events.
#if __has_include("clap/events.h")
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plugin/clap/clap_events.h"
#include "plugin/midi.h"
#include "plugin/params.h"

namespace {

namespace clap = kwo_plugin::clap;
namespace midi = kwo_plugin::midi;
using kwo_plugin::framework::ParamSet;
using midi::EventKind;

// ---- a host's input event list ----

union AnyEvent {
    // Every CLAP event struct begins with its header, so this member can be read whichever one was
    // filled in, and a list can hand out its address for any event.
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_note_expression_t expression;
    clap_event_param_value_t param;
    clap_event_transport_t transport;
    clap_event_midi_t midi;
    clap_event_midi_sysex_t sysex;
    clap_event_midi2_t midi2;
};

// The size is that of the concrete event struct, not of the header alone: a reader may go by it
// before touching the fields behind the header.
clap_event_header_t header_of(uint16_t type, uint32_t size, uint32_t time) {
    return {.size = size, .time = time, .space_id = CLAP_CORE_EVENT_SPACE_ID, .type = type, .flags = 0};
}

// The note id is -1, CLAP's value for unspecified, and the port is 0. Channel and key are signed
// so that a test can pass the wildcard -1.
AnyEvent note(uint16_t type, uint32_t time, int16_t channel, int16_t key, double velocity = 0.5) {
    AnyEvent e{};
    e.note = {header_of(type, sizeof(clap_event_note_t), time), -1, 0, channel, key, velocity};
    return e;
}

// Carries a raw three-byte message on port 0, the other way besides note events in which a host
// can deliver notes.
AnyEvent midi1(uint32_t time, uint8_t a, uint8_t b, uint8_t c) {
    AnyEvent e{};
    e.midi.header = header_of(CLAP_EVENT_MIDI, sizeof(clap_event_midi_t), time);
    e.midi.data[0] = a;
    e.midi.data[1] = b;
    e.midi.data[2] = c;
    return e;
}

// Only the tempo flag is set, so the tempo is the one field a reader may use; in the split tests
// it also tells which transport a piece got.
AnyEvent transport(uint32_t time, double tempo) {
    AnyEvent e{};
    e.transport.header = header_of(CLAP_EVENT_TRANSPORT, sizeof(clap_event_transport_t), time);
    e.transport.flags = CLAP_TRANSPORT_HAS_TEMPO;
    e.transport.tempo = tempo;
    return e;
}

// The null cookie makes the receiver look the parameter up by its id. The four -1 stand for note
// id, port, channel and key: the value is for the parameter as a whole, not for one note.
AnyEvent param(uint32_t time, uint32_t id, double value) {
    AnyEvent e{};
    e.param = {header_of(CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t), time), id, nullptr, -1, -1, -1,
               -1, value};
    return e;
}

// Offers a vector through CLAP's C interface of a context pointer and two functions. The list
// stores the address of this very object, so it must be used where it was built: in a copy the
// pointer would still lead to the source.
struct EventList {
    std::vector<AnyEvent> events;
    clap_input_events_t list{this, size, get};

    explicit EventList(std::vector<AnyEvent> e) : events(std::move(e)) {}
    static uint32_t size(const clap_input_events_t* l) {
        return uint32_t(static_cast<const EventList*>(l->ctx)->events.size());
    }
    // An index past the end throws from at, so code that reads beyond the reported size fails its
    // test rather than reading stray memory.
    static const clap_event_header_t* get(const clap_input_events_t* l, uint32_t i) {
        return &static_cast<const EventList*>(l->ctx)->events.at(i).header;
    }
};

// ---- MIDI ----

TEST(ClapMidi, ChannelMessagesDecodeToTheirKindAndEncodeToTheSameBytes) {
    struct Case {
        std::vector<uint8_t> bytes;  // as the message is encoded (2 or 3 bytes)
        EventKind kind;
    };
    // Bend bytes come low seven bits first: 01 00 is 1, 7F 3F is 8191, 00 40 is 8192 and 7F 7F is
    // 16383. The ends and both sides of the centre are here because the value passes through a
    // normalised double, where a rounding slip would show as a changed byte.
    const std::vector<Case> cases = {
        {{0x90, 60, 100}, EventKind::NoteOn},
        {{0x9F, 127, 127}, EventKind::NoteOn},
        {{0x90, 60, 0}, EventKind::NoteOn},  // velocity 0 stays a note on
        {{0x80, 60, 64}, EventKind::NoteOff},
        {{0x83, 0, 0}, EventKind::NoteOff},
        {{0xA2, 61, 1}, EventKind::PolyPressure},
        {{0xB0, 0, 0}, EventKind::ControlChange},
        {{0xB5, 123, 127}, EventKind::ControlChange},
        {{0xC0, 5}, EventKind::ProgramChange},
        {{0xCF, 127}, EventKind::ProgramChange},
        {{0xD1, 0}, EventKind::ChannelPressure},
        {{0xD1, 126}, EventKind::ChannelPressure},
        {{0xE0, 0x00, 0x00}, EventKind::PitchBend},
        {{0xE0, 0x00, 0x40}, EventKind::PitchBend},
        {{0xE4, 0x01, 0x00}, EventKind::PitchBend},
        {{0xE4, 0x7F, 0x3F}, EventKind::PitchBend},
        {{0xEF, 0x7F, 0x7F}, EventKind::PitchBend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // The CLAP event has room for three bytes, so a two-byte message is padded with 0. The
        // comparison at the end is with the unpadded bytes, so C0 05 has to come back as two
        // bytes.
        const std::array<uint8_t, 3> data = {c.bytes[0], c.bytes[1], c.bytes.size() > 2 ? c.bytes[2] : uint8_t(0)};
        auto event = clap::decode_midi(data, 17);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, c.kind);
        EXPECT_EQ(event->channel, c.bytes[0] & 0x0F);
        EXPECT_EQ(event->time, 17u);
        auto encoded = midi::encode(*event);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(std::vector<uint8_t>(encoded->view().begin(), encoded->view().end()), c.bytes);
    }
}

TEST(ClapMidi, DataValuesAreTheByteOver127AndTheBendOver16383) {
    auto cc = clap::decode_midi({0xB0, 7, 64}, 0);
    ASSERT_TRUE(cc);
    // For a control change the key field holds the controller number.
    EXPECT_EQ(cc->key, 7);
    EXPECT_DOUBLE_EQ(cc->value, 64.0 / 127.0);
    auto bend = clap::decode_midi({0xE0, 0x00, 0x40}, 0);
    ASSERT_TRUE(bend);
    // The bytes 00 40 make 0x40 * 128 = 8192. Over 16383 that is slightly more than one half, so
    // the centre of the wheel is not exactly 0.5.
    EXPECT_DOUBLE_EQ(bend->value, 8192.0 / 16383.0);
    // A program change has a single data byte; the 99 behind it must not affect the program.
    auto program = clap::decode_midi({0xC3, 42, 99}, 0);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->program, 42u);
}

TEST(ClapMidi, SystemMessagesAndBytesWithoutStatusGiveNothing) {
    // The first byte alone settles these cases: from F0 up it is a system message, which has no
    // channel, and below 80 it is a data byte without a status.
    for (std::array<uint8_t, 3> data : std::vector<std::array<uint8_t, 3>>{
             {0xF0, 0x43, 0x10}, {0xF2, 0, 0}, {0xF8, 0, 0}, {0xFA, 0, 0}, {0xFE, 0, 0}, {0xFF, 0, 0},
             {0x40, 0x40, 0x40}, {0x00, 0, 0}, {0x7F, 0x7F, 0x7F}}) {
        SCOPED_TRACE(int(data[0]));
        EXPECT_FALSE(clap::decode_midi(data, 0));
    }
}

// ---- note events ----

TEST(ClapEvents, NoteOnAndOffCarryChannelKeyAndNormalisedVelocity) {
    struct Case {
        AnyEvent event;
        EventKind kind;
        uint8_t channel, key;
        double value;
    };
    // A velocity of 3.0 is clamped to 1 and NaN becomes 0, while a plain 0.0 stays a note on. The
    // events carry the times 9 and 0, so the 4 expected below can only come from the argument.
    const std::vector<Case> cases = {
        {note(CLAP_EVENT_NOTE_ON, 9, 3, 60, 0.5), EventKind::NoteOn, 3, 60, 0.5},
        {note(CLAP_EVENT_NOTE_ON, 9, 0, 0, 0.0), EventKind::NoteOn, 0, 0, 0.0},
        {note(CLAP_EVENT_NOTE_OFF, 0, 15, 127, 1.0), EventKind::NoteOff, 15, 127, 1.0},
        {note(CLAP_EVENT_NOTE_ON, 0, 1, 64, 3.0), EventKind::NoteOn, 1, 64, 1.0},
        {note(CLAP_EVENT_NOTE_ON, 0, 1, 64, std::numeric_limits<double>::quiet_NaN()), EventKind::NoteOn, 1, 64, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.channel) << "/" << int(c.key));
        auto e = clap::note_event(c.event.header, 4);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->channel, c.channel);
        EXPECT_EQ(e->key, c.key);
        EXPECT_DOUBLE_EQ(e->value, c.value);
        EXPECT_EQ(e->time, 4u);  // the time the caller gives, relative to its piece
    }
}

TEST(ClapEvents, WildcardsOtherEventsAndOtherSpacesGiveNothing) {
    AnyEvent expression{};
    expression.expression = {header_of(CLAP_EVENT_NOTE_EXPRESSION, sizeof(clap_event_note_expression_t), 0),
                             CLAP_NOTE_EXPRESSION_PRESSURE, -1, 0, 0, 60, 0.5};
    AnyEvent sysex{};
    static const uint8_t bytes[] = {0xF0, 0x7E, 0xF7};
    sysex.sysex = {header_of(CLAP_EVENT_MIDI_SYSEX, sizeof(clap_event_midi_sysex_t), 0), 0, bytes, 3};
    AnyEvent midi2{};
    // This packet is itself a note on for key 60, but it travels as a MIDI 2 event, which
    // note_event does not take.
    midi2.midi2 = {header_of(CLAP_EVENT_MIDI2, sizeof(clap_event_midi2_t), 0), 0, {0x40903C00u, 0x80000000u, 0, 0}};
    // Apart from its space this is a valid note on. Type numbers have their meaning only within a
    // space, so the type alone must not be enough.
    AnyEvent foreign = note(CLAP_EVENT_NOTE_ON, 0, 0, 60);
    foreign.header.space_id = 7;
    // The size claims a bare header, so the note fields would lie beyond what the event says it
    // holds.
    AnyEvent short_note = note(CLAP_EVENT_NOTE_ON, 0, 0, 60);
    short_note.header.size = sizeof(clap_event_header_t);

    // Channel 16 and key 128 are the first values past the MIDI ranges of 0 to 15 and 0 to 127; -1
    // is CLAP's wildcard, which names no single note.
    const std::vector<std::pair<const char*, AnyEvent>> cases = {
        {"channel -1", note(CLAP_EVENT_NOTE_ON, 0, -1, 60)},
        {"key -1", note(CLAP_EVENT_NOTE_ON, 0, 0, -1)},
        {"off with channel -1", note(CLAP_EVENT_NOTE_OFF, 0, -1, 60)},
        {"channel 16", note(CLAP_EVENT_NOTE_ON, 0, 16, 60)},
        {"key 128", note(CLAP_EVENT_NOTE_ON, 0, 0, 128)},
        {"choke", note(CLAP_EVENT_NOTE_CHOKE, 0, 0, 60)},
        {"end", note(CLAP_EVENT_NOTE_END, 0, 0, 60)},
        {"expression", expression},
        {"sysex", sysex},
        {"midi 2", midi2},
        {"parameter", param(0, 1, 0.0)},
        {"transport", transport(0, 120.0)},
        {"other space", foreign},
        {"size too small", short_note},
    };
    for (const auto& [name, event] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(clap::note_event(event.header, 0));
    }
}

// ---- the transport ----

TEST(ClapTransport, FlagsSayWhichFieldsCount) {
    // A null transport is how a host says it has none: nothing plays and every field is empty.
    const midi::Transport none = clap::transport_of(nullptr);
    EXPECT_FALSE(none.playing);
    EXPECT_FALSE(none.tempo || none.quarters || none.seconds || none.samples);

    clap_event_transport_t t = transport(0, 96.0).transport;
    t.song_pos_beats = CLAP_BEATTIME_FACTOR * 5 / 2;
    t.song_pos_seconds = CLAP_SECTIME_FACTOR * 5 / 4;
    // The fields stay filled in while the flags are cleared, so a reader that ignores the flags is
    // caught.
    t.flags = 0;
    const midi::Transport bare = clap::transport_of(&t);
    EXPECT_FALSE(bare.playing || bare.tempo || bare.quarters || bare.seconds);

    t.flags = CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
              CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    const midi::Transport full = clap::transport_of(&t);
    EXPECT_TRUE(full.playing);
    EXPECT_EQ(full.tempo, 96.0);
    EXPECT_EQ(full.quarters, 2.5);
    EXPECT_EQ(full.seconds, 1.25);
    // CLAP's transport event has no position in samples, so this stays empty even with the other
    // fields present.
    EXPECT_FALSE(full.samples);

    t.flags = CLAP_TRANSPORT_HAS_TEMPO;
    t.tempo = std::numeric_limits<double>::quiet_NaN();
    const midi::Transport nan = clap::transport_of(&t);  // passed on: the clock judges the tempo
    ASSERT_TRUE(nan.tempo);
    EXPECT_TRUE(std::isnan(*nan.tempo));
}

// ---- splitting a block ----

struct Seen {
    // One piece as the callback saw it. The start counts from the beginning of the block, the note
    // times from the beginning of the piece.
    uint32_t start, frames;
    std::vector<std::pair<uint32_t, uint8_t>> notes;  // time in the piece, key
    std::optional<double> tempo;
    bool operator==(const Seen&) const = default;
};

// Runs split_block over the events and records its pieces. The capacity is the room for events the
// caller has reserved, which the routine must not outgrow: on an audio thread growing would mean
// an allocation.
std::vector<Seen> split(const std::vector<AnyEvent>& events, uint32_t frames, size_t capacity = 64,
                        const clap_event_transport_t* block_transport = nullptr) {
    EventList list(events);
    std::vector<midi::NoteEvent> buffer;
    buffer.reserve(capacity);
    // reserve may give more than was asked for, so the capacity read back is the one compared
    // afterwards.
    const size_t reserved = buffer.capacity();
    std::vector<Seen> seen;
    clap::split_block(&list.list, frames, block_transport, buffer, [&](const clap::Piece& piece) {
        Seen s{piece.start, piece.frames, {}, piece.transport->tempo};
        // The notes are copied out during the callback because the same buffer serves the
        // following piece.
        for (const midi::NoteEvent& e : piece.events) s.notes.emplace_back(e.time, e.key);
        seen.push_back(s);
    });
    EXPECT_EQ(buffer.capacity(), reserved) << "the event buffer grew";
    return seen;
}

TEST(ClapBlockSplit, TransportEventsSplitTheBlockAndNotesFallInTheirPiece) {
    // No event in the cases has a tempo of 120, so a piece showing 120 still runs on the block's
    // own transport.
    const clap_event_transport_t block = transport(0, 120.0).transport;
    struct Case {
        const char* name;
        std::vector<AnyEvent> events;
        uint32_t frames;
        std::vector<Seen> expected;
    };
    // Times are first brought into order and into the block, then pieces are cut. With transports
    // at 16 and 40 in 64 frames the pieces are 16, 24 and 24 long, and a note at 30 lands at 30 -
    // 16 = 14. In 32 frames the times 500 and 900 both become 31, which leaves a last piece of one
    // frame. The times 6, 20, 4, 2 count as 6, 20, 20, 20. A transport at 4 behind a note at 10
    // counts as 10, so the second piece begins there and takes that note with it.
    const std::vector<Case> cases = {
        {"no transport event: one piece with the block's transport",
         {note(CLAP_EVENT_NOTE_ON, 0, 0, 60), note(CLAP_EVENT_NOTE_OFF, 63, 0, 60)},
         64,
         {{0, 64, {{0, 60}, {63, 60}}, 120.0}}},
        {"two transport events: three pieces, times from each piece's start",
         {note(CLAP_EVENT_NOTE_ON, 5, 0, 60), transport(16, 90.0), note(CLAP_EVENT_NOTE_ON, 16, 0, 61),
          note(CLAP_EVENT_NOTE_ON, 30, 0, 62), transport(40, 60.0), midi1(50, 0x90, 63, 100)},
         64,
         {{0, 16, {{5, 60}}, 120.0}, {16, 24, {{0, 61}, {14, 62}}, 90.0}, {40, 24, {{10, 63}}, 60.0}}},
        {"a transport event at the start replaces the block's, without an empty piece",
         {transport(0, 100.0), note(CLAP_EVENT_NOTE_ON, 3, 0, 60)},
         32,
         {{0, 32, {{3, 60}}, 100.0}}},
        {"two at one time: the later stands",
         {transport(8, 100.0), transport(8, 110.0)},
         32,
         {{0, 8, {}, 120.0}, {8, 24, {}, 110.0}}},
        {"events at a transport event's time, before it in the list, start the next piece",
         {note(CLAP_EVENT_NOTE_ON, 3, 0, 59), note(CLAP_EVENT_NOTE_OFF, 8, 0, 60), note(CLAP_EVENT_NOTE_ON, 8, 0, 61),
          transport(8, 100.0), note(CLAP_EVENT_NOTE_ON, 9, 0, 62)},
         16,
         {{0, 8, {{3, 59}}, 120.0}, {8, 8, {{0, 60}, {0, 61}, {1, 62}}, 100.0}}},
        {"times past the end count as the last sample",
         {note(CLAP_EVENT_NOTE_ON, 500, 0, 60), transport(900, 70.0)},
         32,
         {{0, 31, {}, 120.0}, {31, 1, {{0, 60}}, 70.0}}},
        {"times going backwards count as the time before",
         {note(CLAP_EVENT_NOTE_ON, 6, 0, 59), transport(20, 70.0), note(CLAP_EVENT_NOTE_ON, 4, 0, 60),
          note(CLAP_EVENT_NOTE_ON, 2, 0, 61)},
         32,
         {{0, 20, {{6, 59}}, 120.0}, {20, 12, {{0, 60}, {0, 61}}, 70.0}}},
        {"a transport event going backwards splits nothing",
         {note(CLAP_EVENT_NOTE_ON, 10, 0, 59), transport(4, 70.0), note(CLAP_EVENT_NOTE_ON, 12, 0, 60)},
         32,
         {{0, 10, {}, 120.0}, {10, 22, {{0, 59}, {2, 60}}, 70.0}}},
        {"an empty block runs once, with its events",
         {note(CLAP_EVENT_NOTE_ON, 0, 0, 60), transport(0, 80.0), note(CLAP_EVENT_NOTE_ON, 3, 0, 61)},
         0,
         {{0, 0, {{0, 60}, {0, 61}}, 80.0}}},
        {"parameter and foreign events are not the routine's",
         {param(2, 1, 0.5), note(CLAP_EVENT_NOTE_CHOKE, 3, 0, 60)},
         16,
         {{0, 16, {}, 120.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.events, c.frames, 64, &block), c.expected);
    }
}

TEST(ClapBlockSplit, WithoutAHostTransportThePieceHasNoTempo) {
    // No events and a null block transport still give one piece over the whole block. Its
    // transport can be dereferenced as usual and merely lacks a tempo.
    const auto seen = split({}, 16);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Seen{0, 16, {}, std::nullopt}));
}

TEST(ClapBlockSplit, EventsBeyondTheReservedRoomAreDroppedPerPiece) {
    std::vector<AnyEvent> events;
    for (int16_t k = 0; k < 5; ++k) events.push_back(note(CLAP_EVENT_NOTE_ON, uint32_t(k), 0, k));
    events.push_back(transport(10, 100.0));
    events.push_back(note(CLAP_EVENT_NOTE_ON, 12, 0, 90));
    // With room for two, keys 0 and 1 are kept and 2 to 4 dropped. The transport event takes no
    // room and still splits at 10, and the second piece starts with an empty buffer, so key 90
    // arrives at 12 - 10 = 2.
    const auto seen = split(events, 32, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].notes, (std::vector<std::pair<uint32_t, uint8_t>>{{0, 0}, {1, 1}}));
    EXPECT_EQ(seen[1].notes, (std::vector<std::pair<uint32_t, uint8_t>>{{2, 90}}));
}

// ---- parameters ----

class ClapParams : public testing::Test {
  protected:
    // Declared before the ids because members are initialised in this order and both ids are read
    // from it. Each test gets a fresh set with default values.
    ParamSet params;
    uint32_t input = params.input.host_id();
    uint32_t c1 = params.c1.host_id();
};

TEST_F(ClapParams, TextsOfValues) {
    EXPECT_EQ(clap::param_text(params, input, 0.0), "0.0 dB");
    // The expected text comes from the parameter's own formatter, so this checks that the wrapper
    // agrees with it rather than fixing the digits.
    EXPECT_EQ(clap::param_text(params, input, -7.25), params.input.text_with_unit(-7.25f));
    EXPECT_EQ(clap::param_text(params, c1, 64.0), "64");
    EXPECT_EQ(clap::param_text(params, c1, 63.5), "64");  // half away from zero
    EXPECT_EQ(clap::param_text(params, c1, -5.0), "0");
    // 1e12 does not fit a 32-bit integer, so the clamp has to come before the conversion to a
    // whole number.
    EXPECT_EQ(clap::param_text(params, c1, 1e12), "127");
    EXPECT_FALSE(clap::param_text(params, input, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(clap::param_text(params, input, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(clap::param_text(params, 0x12345u, 0.0));
}

TEST_F(ClapParams, ValuesOfTextsClampedAndGarbageRefused) {
    struct Case {
        const char* text;
        std::optional<double> gain;        // what the "input" gain takes, none: refused
        std::optional<double> controller;  // what "c1" takes
    };
    // The gain ends at -12 and 12 dB, so 64 becomes 12 and -40 becomes -12; the controller ends at
    // 0 and 127. Blanks around the text and a trailing dB, even a repeated one, are accepted for
    // the gain, but a blank after the sign is not. The controller refuses the unit and fractions.
    // The eleven-digit number is too large for 32 bits and still has to clamp rather than be
    // refused.
    const std::vector<Case> cases = {
        {"-3", -3.0, 0.0},
        {"-3 dB", -3.0, std::nullopt},
        {" -3dBdB ", -3.0, std::nullopt},
        {"0.0 dB", 0.0, std::nullopt},
        {"+2.5", 2.5, std::nullopt},
        {"64", 12.0, 64.0},
        {" 200 ", 12.0, 127.0},
        {"-40 dB", -12.0, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"dB", std::nullopt, std::nullopt},
        {"loud", std::nullopt, std::nullopt},
        {"3x", std::nullopt, std::nullopt},
        {"- 3", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"99999999999", 12.0, 127.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clap::param_from_text(params, input, c.text), c.gain);
        EXPECT_EQ(clap::param_from_text(params, c1, c.text), c.controller);
    }
    // The text is a valid number, so the refusal can only come from the unknown id.
    EXPECT_FALSE(clap::param_from_text(params, 0x12345u, "1"));
}

TEST_F(ClapParams, ValueEventsSetPlainValuesAtTheirParameter) {
    // Good and bad events are mixed so that a bad one is seen not to stop those behind it. The
    // controller takes whole numbers, so 63.5 becomes 64; NaN leaves its parameter at the default,
    // and 1e12 is clamped to 127.
    EventList list({param(0, input, -6.5), param(3, c1, 63.5), param(4, 0x12345u, 1.0),
                    param(5, params.c2.host_id(), std::numeric_limits<double>::quiet_NaN()),
                    param(6, params.beam.host_id(), 1e12), note(CLAP_EVENT_NOTE_ON, 0, 0, 60)});
    clap::apply_param_events(params, &list.list);
    EXPECT_EQ(params.input.value(), -6.5f);
    EXPECT_EQ(params.c1.value(), 64);
    EXPECT_EQ(params.c2.value(), params.c2.spec().default_value);
    EXPECT_EQ(params.beam.value(), 127);
    // Entry 2 has the unknown id and entry 5 is a note; false reports that an event set no
    // parameter.
    EXPECT_FALSE(clap::apply_param_event(params, list.events[2].header));
    EXPECT_FALSE(clap::apply_param_event(params, list.events[5].header));
    // A null list counts as one without events.
    clap::apply_param_events(params, nullptr);
}

}  // namespace
#endif
