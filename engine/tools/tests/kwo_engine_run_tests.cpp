// kwo-engine-run and its readers: events-file lines and their refusals, the
// written form read back, MIDI files through their tempo map with running
// status and SysEx; then the tool on the test OS: notes from an events file
// and from a MIDI file at their times and pitches at 44,100 and 48,000 Hz,
// pre-roll MIDI sounding when the engine is ready, the report's lines, a
// real-time render equal to a fast one, the boot
// snapshot taken up by a second run, a saved state restored by a second run,
// and the refusals of arguments and files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tools/engine_run_events.h"
#include "engine/tools/tests/engine_run_outcome.h"
#include "machine/delta.h"
#include "testos_machine.h"

namespace {

using namespace kwo_engine;
namespace er = kwo_engine::engine_run;
namespace fs = std::filesystem;
using testos::TempDir;

// ---- the events file

// The one event of a line.
er::Event only(const std::string& line) {
    // The helper returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
    // here. Each check records a failure and lets the caller go on. The text streamed after the
    // EXPECT is evaluated only when it fails, so error() is not asked of a good result.
    const auto r = er::parse(line);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // The test of r comes first, because size() may be read only when the parse succeeded. With no
    // event, or with several, the caller gets a default event, and its own comparisons go on
    // against that.
    if (!r || r->size() != 1) {
        ADD_FAILURE() << "not one event";
        return {};
    }
    return r->front();
}

// The byte count goes into len and the bytes to the front of the message's array. std::copy checks
// no bound, so the list must fit that array; the lists in these tests hold one to three bytes.
er::event::Midi midi(std::initializer_list<uint8_t> bytes) {
    er::event::Midi m;
    m.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.bytes.begin());
    return m;
}

TEST(EngineRunEvents, EachKindReadsItsArguments) {
    struct Case {
        const char* line;
        uint64_t ns;
        er::Action action;
    };
    // A MIDI byte may be written with one digit and in either case: "f8" reads as 0xF8 and "5" as
    // 0x05. The events that name files expect their second part empty, because parse only takes
    // the name; load_files fills in the contents later.
    const Case cases[] = {
        {"1.5 midi 90 45 64", 1'500'000'000, midi({0x90, 0x45, 0x64})},
        {"0 midi f8", 0, midi({0xF8})},
        {"  2.000000001\tmidi C0 5  ", 2'000'000'001, midi({0xC0, 0x05})},
        {"3 raw F0 41 10 00 00 00 2C 12 F7", 3'000'000'000,
         er::event::Raw{{0xF0, 0x41, 0x10, 0x00, 0x00, 0x00, 0x2C, 0x12, 0xF7}}},
        {"4 syx bank.syx", 4'000'000'000, er::event::Syx{"bank.syx", {}}},
        {"4 syx \"Bank A.syx\"", 4'000'000'000, er::event::Syx{"Bank A.syx", {}}},
        {"5 cancel-syx", 5'000'000'000, panel::CancelSysexFile{}},
        {"5 tap 12", 5'000'000'000, panel::TapSwitch{12}},
        {"5 switch 255 1", 5'000'000'000, panel::SetSwitch{255, 1}},
        {"5 knob 3 127", 5'000'000'000, panel::SetKnob{3, 127}},
        {"5 dial -128", 5'000'000'000, panel::TurnDial{-128}},
        {"5 analog 1 1023", 5'000'000'000, panel::Analog{1, 1023}},
        {"5 touch 319 239", 5'000'000'000, panel::Touch{1, 319, 239}},
        {"5 release", 5'000'000'000, panel::Touch{0, 0, 0}},
        {"6 patches 001.p00 \"012 Warm Pad.p00\"", 6'000'000'000,
         er::event::Patches{{"001.p00", "012 Warm Pad.p00"}, {}}},
        {"7 clock 1", 7'000'000'000, er::event::Clock{true}},
        {"7 fill 8192", 7'000'000'000, er::event::Fill{8192}},
        {"8 save state.kws", 8'000'000'000, er::event::Save{"state.kws", {}}},
        {"8 save \"My State.kws\"", 8'000'000'000, er::event::Save{"My State.kws", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const er::Event e = only(c.line);
        EXPECT_EQ(e.time_ns, c.ns);
        // This shows only that the parser's frame agrees with frame_of_ns for the same time. The
        // numbers that frame_of_ns itself must give are in the next test.
        EXPECT_EQ(e.frame, er::frame_of_ns(c.ns));
        EXPECT_EQ(e.action, c.action);
        EXPECT_EQ(e.line, 1u);
    }
}

// The pair around 0.000022676 brackets the first frame's edge: 22,675 ns times 44,100 is
// 999,967,500, just under one second's 1,000,000,000 ns, so frame 0, while 22,676 ns gives
// 1,000,011,600 and frame 1. The last case is the longest time the syntax takes. Its nanoseconds
// times 44,100 come to about 4.4e22, more than 64 bits hold, so a plain 64-bit product would give
// a wrong frame.
TEST(EngineRunEvents, FramesAreTheTimeTimes44100RoundedDown) {
    // 0.1 s and 1/3 s are not exact in binary: the frame is from the decimal digits.
    const std::pair<const char*, uint64_t> cases[] = {
        {"0.1", 4'410},     {"1", 44'100},      {"0.333333333", 14'699},
        {"0.000022675", 0}, {"0.000022676", 1}, {"999999999.999999999", 44'099'999'999'999},
    };
    for (const auto& [time, frame] : cases) {
        SCOPED_TRACE(time);
        EXPECT_EQ(only(std::string(time) + " midi 90 40 40").frame, frame);
    }
}

TEST(EngineRunEvents, CommentsAndBlankLinesAreSkippedAndReleaseLiftsTheLastTouch) {
    const auto r =
        er::parse("# a comment\n\n  # another\r\n1 touch 10 20\r\n\t\n2 release\n3 touch 5 6\n4 release");
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].line, 4u);
    EXPECT_EQ((*r)[1].action, er::Action(panel::Touch{0, 10, 20}));
    EXPECT_EQ((*r)[1].line, 6u);
    EXPECT_EQ((*r)[3].action, er::Action(panel::Touch{0, 5, 6}));
}

TEST(EngineRunEvents, BadLinesAreRefusedWithTheirLineAndReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"1 midi", "line 2: 'midi' takes 1 to 3 bytes, not 0 arguments"},
        {"1 midi 90 40 40 40", "'midi' takes 1 to 3 bytes, not 4"},
        {"1 midi 90 4G", "'4G' is not a hexadecimal byte"},
        {"1 midi 090", "'090' is not a hexadecimal byte"},
        {"1 raw", "'raw' takes one or more bytes"},
        {"-1 midi 90", "'-1' is not a time in seconds"},
        {".5 midi 90", "'.5' is not a time in seconds"},
        {"1e3 midi 90", "'1e3' is not a time in seconds"},
        {"1.0000000001 midi 90", "more than 9 digits after the point"},
        {"1000000000 midi 90", "more than 9 digits before the point"},
        {"1", "an event needs a kind after its time"},
        {"1 note 90", "unknown kind 'note'"},
        {"1 switch 3 2", "switch state 2 is not in 0 to 1"},
        {"1 switch 3", "'switch' takes a switch code and 0 or 1, not 1"},
        {"1 tap 256", "switch code 256 is not in 0 to 255"},
        {"1 dial 128", "dial steps 128 is not in -128 to 127"},
        {"1 dial +1", "dial steps '+1' is not a number"},
        {"1 analog 0 1024", "analog value 1024 is not in 0 to 1023"},
        {"1 knob x 1", "knob 'x' is not a number"},
        {"1 touch 1 99999999999999999999", "touch y 99999999999999999999 is not in 0 to 65535"},
        {"1 release 1", "'release' takes nothing, not 1"},
        {"1 clock on", "clock state 'on' is not a number"},
        {"1 syx", "'syx' takes one file name, not 0"},
        {"1 syx a.syx b.syx", "'syx' takes one file name, not 2"},
        {"1 syx \"\"", "a file name is empty"},
        {"1 syx \"a.syx", "a quoted name is not closed"},
        {"1 patches \"a\"b", "a quoted name runs into the next word"},
        {"1 save", "'save' takes one file name, not 0"},
        {"1 save a.kws b.kws", "'save' takes one file name, not 2"},
        {"1 save \"\"", "a file name is empty"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        const auto r = er::parse(std::string("# first\n") + line + "\n");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(message), std::string::npos) << r.error().display();
        EXPECT_TRUE(r.error().display().starts_with("line 2: ")) << r.error().display();
    }
}

// Reading, writing and reading again must give equal events; the written text itself is not
// compared, so its layout may change. Six events share the time 2, so the comparison also shows
// that events of equal time keep their order. Names with blanks check that write quotes what parse
// needs quoted.
TEST(EngineRunEvents, AWrittenFileReadsBackToTheSameEvents) {
    const char* text =
        "0.25 midi 90 45 64\n1 raw F0 7D 01 F7\n1.5 syx \"a b.syx\"\n2 cancel-syx\n2 tap 7\n2 switch 7 0\n"
        "2 knob 1 2\n2 dial -3\n2 analog 4 5\n2.000000001 touch 6 7\n3 release\n3 patches 001.p00 \"002 "
        "B.p00\"\n"
        "4 clock 0\n4 fill 2048\n5 save \"a state.kws\"\n";
    const auto first = er::parse(text);
    ASSERT_TRUE(first) << first.error().display();
    const auto again = er::parse(er::write(*first));
    ASSERT_TRUE(again) << again.error().display() << "\n" << er::write(*first);
    EXPECT_EQ(*again, *first);
}

// A .p00 file whose magics are in place, patch data `fill`.
Bytes patch_file(uint8_t fill) {
    // The whole file is filled first and the fixed fields are laid over it, so every byte outside
    // them equals fill. The test that loads a patch depends on this: it expects a record made of
    // nothing but 0x11.
    Bytes b(p00::FILE_SIZE, fill);
    const char* svd0 = "SVD0";
    const char* patakate = "PATaKATE";
    std::copy(svd0, svd0 + 4, b.begin() + 2);
    std::copy(patakate, patakate + 8, b.begin() + 16);
    const uint8_t length[] = {0x00, 0x00, 0x14, 0xFA};
    std::copy(length, length + 4, b.begin() + 28);
    return b;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete on disk when the function returns, and the loader or the tool can
    // read it at once.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// load_files changes the events in place. The one .syx file must be split into two messages, each
// running from F0 to F7, and "003" in a patch name gives slot 2, as slots count from 0. A relative
// save path is joined to the folder while an absolute one stays as it is; the folder "out" does
// not exist here, so loading must not require it.
TEST(EngineRunEvents, FilesAreReadBesideTheEventsFile) {
    TempDir dir;
    write_bytes(dir / "two.syx", {0xF0, 0x7D, 0x01, 0xF7, 0xF0, 0x7D, 0x02, 0xF7});
    write_bytes(dir / "003 Pad.p00", patch_file(0x11));
    auto events = er::parse("1 syx two.syx\n2 patches \"003 Pad.p00\"\n3 save out/a.kws\n3 save /b.kws\n");
    ASSERT_TRUE(events);
    ASSERT_TRUE(er::load_files(*events, dir.path()));
    EXPECT_EQ(std::get<er::event::Save>((*events)[2].action).path, dir / "out/a.kws");
    EXPECT_EQ(std::get<er::event::Save>((*events)[3].action).path, fs::path("/b.kws"));
    const auto& syx = std::get<er::event::Syx>((*events)[0].action);
    EXPECT_EQ(syx.messages, (std::vector<Bytes>{{0xF0, 0x7D, 0x01, 0xF7}, {0xF0, 0x7D, 0x02, 0xF7}}));
    const auto& patches = std::get<er::event::Patches>((*events)[1].action);
    ASSERT_EQ(patches.loaded.size(), 1u);
    EXPECT_EQ(patches.loaded[0].slot, 2);
    EXPECT_EQ(patches.loaded[0].data, Bytes(PATCH_RECORD_SIZE, 0x11));
}

TEST(EngineRunEvents, FilesThatDoNotReadAreRefusedWithTheirLine) {
    TempDir dir;
    write_bytes(dir / "open.syx", {0xF0, 0x7D, 0x01});
    write_bytes(dir / "001 Short.p00", Bytes(100, 0));
    write_bytes(dir / "Pad.p00", patch_file(0));
    const std::pair<const char*, const char*> cases[] = {
        {"1 syx missing.syx", "line 1: reading "},
        {"1 syx open.syx", "line 1: open.syx: The file ends inside a SysEx message."},
        {"1 patches \"001 Short.p00\"", "001 Short.p00: The file is not the size of a Q-Forma patch."},
        {"1 patches Pad.p00", "Pad.p00: The file name does not start with a patch number"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        // These lines are well formed, so parse must accept them; only load_files looks at the
        // files and refuses. Each file is wrong in one way: missing, without its closing F7, 100
        // bytes long, or of the right form under a name without a number.
        auto events = er::parse(line);
        ASSERT_TRUE(events);
        const auto r = er::load_files(*events, dir.path());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(message), std::string::npos) << r.error().display();
    }
}

// ---- standard MIDI files, assembled byte by byte

// The deltas here are below 2^14: one or two bytes of a variable-length quantity.
void put_delta(Bytes& out, uint32_t n) {
    // The high seven bits go first, with the top bit set to say that another byte follows. A delta
    // of 288 becomes 0x82 0x20, since 2 * 128 + 32 is 288; a delta of 96 is the single byte 0x60.
    // From 16,384 on, the shifted value no longer fits in seven bits, and the time would be
    // written wrongly.
    if (n >= 128) out.push_back(static_cast<uint8_t>(0x80 | n >> 7));
    out.push_back(static_cast<uint8_t>(n & 0x7F));
}

// One track: (delta ticks, event bytes) pairs, then the end of track.
Bytes track(std::initializer_list<std::pair<uint32_t, Bytes>> events) {
    // The body is built first because the chunk's header must hold its length, which is known only
    // once the deltas have been encoded and the end of track added.
    Bytes body;
    for (const auto& [delta, bytes] : events) {
        put_delta(body, delta);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes out = {'M', 'T', 'r', 'k'};
    // The length goes out in four bytes, highest first; the cast keeps the low eight bits of each
    // shifted value. A body of 19 bytes is written as 00 00 00 13.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes midi_file(uint16_t format, uint16_t ppqn, std::initializer_list<Bytes> tracks) {
    // The header is always 14 bytes, which the truncation cases count on. Format and track count
    // are written with a high byte of 0, so both must stay below 256. The track count comes from
    // the list and so agrees with the chunks that follow, while ppqn is written unchecked so that
    // tests can pass values the reader must refuse.
    Bytes out = {'M',
                 'T',
                 'h',
                 'd',
                 0,
                 0,
                 0,
                 6,
                 0,
                 static_cast<uint8_t>(format),
                 0,
                 static_cast<uint8_t>(tracks.size()),
                 static_cast<uint8_t>(ppqn >> 8),
                 static_cast<uint8_t>(ppqn)};
    for (const Bytes& t : tracks) out.insert(out.end(), t.begin(), t.end());
    return out;
}

Bytes tempo(uint32_t us_per_quarter) {
    // The tempo is a 24-bit number, highest byte first: 500,000 microseconds is written as 07 A1
    // 20. The delta before the event is not part of these bytes, since track() adds it.
    return {0xFF,
            0x51,
            0x03,
            static_cast<uint8_t>(us_per_quarter >> 16),
            static_cast<uint8_t>(us_per_quarter >> 8),
            static_cast<uint8_t>(us_per_quarter)};
}

// 480 ticks a quarter note at 120 bpm (1/960 s a tick) up to tick 960 (1 s),
// then 60 bpm (1/480 s a tick). Notes: 45 from 0.3 s to 1.1 s, in the
// pre-roll; 69 from 1.2 to 1.9 s, 81 from 2.1 to 2.8 s and 57 from 3.0 to
// 3.7 s, in running status, the offs as velocity 0; a SysEx at 3.75 s.
Bytes song() {
    // The tempo changes stand in a track of their own, so the reader must apply them to the notes
    // of the other track, which also counts its ticks from 0. Tick 1008, for example, lies 48
    // ticks past the change at tick 960, so its time is 1 s + 48/480 s = 1.1 s.
    const Bytes conductor = track({{0, tempo(500'000)}, {960, tempo(1'000'000)}});
    const Bytes notes = track({
        {288, {0x90, 45, 100}},                // 0.3 s
        {720, {45, 0}},                        // 1.1 s (tick 1008)
        {48, {69, 100}},                       // 1.2 s (1056)
        {336, {69, 0}},                        // 1.9 s (1392)
        {96, {81, 100}},                       // 2.1 s (1488)
        {336, {81, 0}},                        // 2.8 s (1824)
        {96, {57, 100}},                       // 3.0 s (1920)
        {336, {0x80, 57, 64}},                 // 3.7 s (2256)
        {24, {0xF0, 0x03, 0x7D, 0x01, 0xF7}},  // 3.75 s (2280)
    });
    return midi_file(1, 480, {conductor, notes});
}

TEST(EngineRunMidiFile, TempoMapRunningStatusAndSysex) {
    const auto r = er::read_midi(song());
    ASSERT_TRUE(r) << r.error().display();
    struct Want {
        uint64_t frame;
        er::Action action;
    };
    // The expected messages are complete: events written in running status come back with 0x90 in
    // front. The SysEx comes back without the length byte 03 of the file and with its F0, so it
    // can be sent as it is. Frames are the times in song() times 44,100, as 3.75 s gives 165,375.
    const Want want[] = {
        {13'230, midi({0x90, 45, 100})},
        {48'510, midi({0x90, 45, 0})},
        {52'920, midi({0x90, 69, 100})},
        {83'790, midi({0x90, 69, 0})},
        {92'610, midi({0x90, 81, 100})},
        {123'480, midi({0x90, 81, 0})},
        {132'300, midi({0x90, 57, 100})},
        {163'170, midi({0x80, 57, 64})},
        {165'375, er::event::Raw{{0xF0, 0x7D, 0x01, 0xF7}}},
    };
    ASSERT_EQ(r->size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*r)[i].frame, want[i].frame);
        // The frame has to match exactly, but the time only to within 1,000 ns. One frame lasts
        // about 22,676 ns, so this still tells neighbouring frames apart while leaving room for
        // rounding in the tempo arithmetic.
        EXPECT_NEAR(static_cast<double>((*r)[i].time_ns), static_cast<double>(want[i].frame) / 44'100 * 1e9,
                    1e3);
        EXPECT_EQ((*r)[i].action, want[i].action);
    }
}

// One track holds both the tempo and the events here. At 96 ticks a quarter and 600,000
// microseconds a quarter, the delta of 96 puts the program change at 0.6 s. Four events go in and
// two come out, as the tempo and the escaped message give none.
TEST(EngineRunMidiFile, AFormat0FileAndTheRefusals) {
    // The escaped real-time message is not played.
    const auto r = er::read_midi(midi_file(
        0, 96,
        {track({{0, tempo(600'000)}, {96, {0xC0, 5}}, {0, {0xF7, 0x01, 0xFA}}, {96, {0xE0, 0, 64}}})}));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].frame, 26'460u);  // 0.6 s
    EXPECT_EQ((*r)[1].action, er::Action(midi({0xE0, 0, 64})));

    // The cuts below follow from this file's layout. The header takes 14 bytes and the first track
    // 27, so the second chunk starts at byte 41: 45 bytes end inside its 8-byte header, and 52
    // bytes end three bytes into its body. A change to the first track of song() moves these
    // places.
    const Bytes whole = song();
    auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    // Complete chunks whose events are cut or garbled.
    auto one_track = [](const Bytes& body) {
        // Unlike track(), this adds no end of track, so a body can lack one or be cut anywhere.
        // The chunk's length always fits the body, so that the refusal comes from the events and
        // not from the chunk. The length is written in one byte, so a body must be shorter than
        // 256 bytes.
        Bytes chunk = {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(body.size())};
        chunk.insert(chunk.end(), body.begin(), body.end());
        return midi_file(0, 96, {chunk});
    };
    // Every entry should be refused for its own reason, so bodies that test something else bring
    // the end of track 00 FF 2F 00 where the reader would get that far. The body with 3C 00 after
    // a SysEx shows that a SysEx ends running status: the same data bytes right after the note
    // would have been a note-off.
    const std::pair<Bytes, const char*> refused[] = {
        {cut(52), "ends inside chunk 2"},
        {cut(45), "ends inside the header of chunk 2"},
        {cut(whole.size() - 1), "ends inside chunk 2"},
        {cut(14 + 4), "ends inside the header of chunk 1"},
        {cut(14), "declares 2 tracks but holds 0"},
        {midi_file(1, 96, {}), "of format 1 declares 0 tracks"},
        {midi_file(1, 0xE728, {track({})}), "counts time in SMPTE frames"},
        {midi_file(1, 0, {track({})}), "counts 0 ticks per quarter note"},
        {midi_file(0, 96, {track({}), track({})}), "of format 0 declares 2 tracks"},
        {Bytes{'R', 'I', 'F', 'F'}, "not a standard MIDI file"},
        {midi_file(2, 480, {track({{0, {0x90, 60, 1}}})}), "format 2, not 0 or 1"},
        {one_track({0x00, 0x90, 0x3C}), "the MIDI file: track 1 holds a channel message cut short"},
        {one_track({0x00, 0x3C, 0x40}), "track 1 holds data bytes without a status"},
        {one_track({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x00}),
         "track 1 holds data bytes without a status"},
        {one_track({0x00, 0x90, 0x3C, 0x40}), "track 1 has no end-of-track event"},
        {one_track({0x00, 0xFF, 0x51, 0x09, 0x07}), "track 1 ends inside a meta event"},
        {one_track({0x00, 0xF0, 0x05, 0x7D}), "track 1 ends inside a SysEx event"},
        {one_track({0x80, 0x80, 0x80, 0x80, 0x00}), "track 1 ends inside an event's time"},
        {one_track({0x00, 0xF8, 0x00, 0xFF, 0x2F, 0x00}), "status byte F8 outside a SysEx event"},
        {one_track({0x00, 0xF0, 0x02, 0x7D, 0x01, 0x00, 0xFF, 0x2F, 0x00}), "not one whole message"},
        {one_track({0x00, 0xF0, 0x03, 0x7D, 0x81, 0xF7, 0x00, 0xFF, 0x2F, 0x00}), "not one whole message"},
        {one_track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1, 0x00, 0xFF, 0x2F, 0x00}),
         "track 1 holds a meta event 51 of 2 bytes, not 3"},
    };
    for (const auto& [bytes, message] : refused) {
        SCOPED_TRACE(message);
        const auto e = er::read_midi(bytes);
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().display().find(message), std::string::npos) << e.error().display();
    }
}

// ---- the tool on the test OS

using engine_run_outcome::Outcome;
using engine_run_outcome::run;

// The arguments reach the tool through popen and therefore a shell, which would split a path at
// its blanks, so paths are quoted before they go into a command.
std::string q(const fs::path& p) { return pkg_gen::quote(p.string()); }

uint64_t stat(const Outcome& o, const std::string& name) {
    for (const auto& [n, v] : o.stats())
        if (n == name) return v;
    // The failure has to be recorded here and not left to the caller: the largest value fails a
    // comparison with 0, but would pass a check such as "at least 66,150 frames".
    ADD_FAILURE() << "no " << name << " in " << o.output;
    return UINT64_MAX;
}

Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Equal temperament from A at 440 Hz, note 69. The notes of the song are whole octaves from it: 45
// is 110 Hz, 57 is 220 Hz and 81 is 880 Hz.
double note_hz(int note) { return 440.0 * std::exp2((note - 69) / 12.0); }

// The leading blank separates this from the quoted package path that it is appended to. Commands
// that are refused before the engine starts leave it out.
const char* BOOT = " --boot-cycles 240000000";

// The notes of song(), as an events file.
const char* SONG_EVENTS =
    "# the pre-roll's note sounds once the engine is ready\n"
    "0.3 midi 90 2D 64\n1.1 midi 90 2D 00\n"
    "1.2 midi 90 45 64\n1.9 midi 90 45 00\n"
    "2.1 midi 90 51 64\n2.8 midi 90 51 00\n"
    "3.0 midi 90 39 64\n3.7 midi 80 39 40\n";

struct Note {
    double on;
    int note;
};
// The pre-roll's note 45 is left out because it does not sound at its written time of 0.3 s;
// expect_song checks it separately against the moment the engine is ready. These times must be
// kept equal to those in SONG_EVENTS and song().
constexpr Note SONG_NOTES[] = {{1.2, 69}, {2.1, 81}, {3.0, 57}};

class KwoEngineRun : public testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running at all, so the tests need no check of
        // their own for the nq package.
        if (!testos::have_package("nq")) GTEST_SKIP() << "the test OS packages are not part of this build";
        package_ = testos::package_zip("nq");
    }

    // The tool on nq with a short boot and these arguments; its output in dir_/name.
    Outcome render(const std::string& name, const std::string& args) { return render_on("nq", name, args); }
    // The same on another test OS package.
    Outcome render_on(const char* package, const std::string& name, const std::string& args) {
        // The string in args is passed to the shell as it stands, so callers quote the paths in
        // it. The exit status and the report come back in the Outcome; the audio is found under
        // the given name in dir_.
        return run("--package " + q(testos::package_zip(package)) + BOOT + " --out " + q(dir_ / name) + " " +
                   args);
    }

    // measure.py's `field` for `command` on part of a file.
    double measure(const fs::path& wav, const std::string& command, const std::string& field, double start,
                   double duration, std::vector<std::string> more = {}) {
        // Start and duration are in seconds and are passed before the extra options, which the
        // caller uses for a threshold or a channel.
        std::vector<std::string> args = {
            command, wav.string(), "--start", std::to_string(start), "--duration", std::to_string(duration)};
        args.insert(args.end(), more.begin(), more.end());
        auto out = testos::run_measure(args);
        if (!out) {
            ADD_FAILURE() << out.error().display();
            // NAN makes the caller's check fail too, because no comparison with it holds. A field
            // that is absent from the answer also ends as NAN, and then the caller's check is the
            // one that reports it.
            return NAN;
        }
        return testos::json_number(*out, field).value_or(NAN);
    }

    // The song's notes start at their times (plus the converter's delay)
    // within 1 ms, in tune within 0.1 cent; the pre-roll's note starts when
    // the engine is ready, at the end of the first second.
    void expect_song(const fs::path& wav, double rate, double delay_frames) {
        // The skip returns only from this helper, not from the test that called it. In the loop
        // over inputs and rates, the later renders still run and their exit status, underruns and
        // delay line are still checked.
        if (testos::python().empty()) GTEST_SKIP() << "no python3 with numpy for measure.py";
        const double delay = delay_frames / rate;
        // The window stops at 1.15 s, before the note at 1.2 s, so that a silent pre-roll cannot
        // be mistaken for that note. The frame found counts from the start of the file, not of the
        // window, so dividing by the rate gives a time that compares directly with the ready time
        // plus the delay.
        const double ready = measure(wav, "onset", "frame", 0.0, 1.15, {"--threshold-dbfs", "-40"}) / rate;
        EXPECT_GE(ready, 1.0 + delay) << "the pre-roll is silent";
        EXPECT_LE(ready, 1.01 + delay);
        for (const Note& n : SONG_NOTES) {
            SCOPED_TRACE(testing::Message() << "note " << n.note << " at " << n.on << " s");
            // The search covers 0.05 s on either side of the written time. The note before ends at
            // least 0.1 s before each onset, so the window should open in silence and the first
            // loud frame belong to this note.
            const double onset =
                measure(wav, "onset", "frame", n.on - 0.05, 0.1, {"--threshold-dbfs", "-40"}) / rate;
            EXPECT_NEAR(onset, n.on + delay, 0.001);
            // The pitch is taken from 0.1 s to 0.6 s after the onset, inside the 0.7 s each note
            // is held, so attack and release stay out of it. The ratio is turned into cents, 1,200
            // to the octave, to give all notes the same tolerance; at 440 Hz, 0.1 cent is about
            // 0.025 Hz.
            const double hz = measure(wav, "fundamental", "frequency", n.on + 0.1, 0.5);
            EXPECT_NEAR(1200.0 * std::log2(hz / note_hz(n.note)), 0.0, 0.1) << hz << " Hz";
        }
    }

    TempDir dir_;
    fs::path package_;
};

TEST_F(KwoEngineRun, NotesFromAnEventsFileOrAMidiFileSoundAtTheirTimesInTune) {
    std::ofstream(dir_ / "song.txt") << SONG_EVENTS;
    write_bytes(dir_ / "song.mid", song());
    struct Case {
        const char* input;
        double rate;
    };
    // Both files describe the same song, so the same expectations serve for either reader. The
    // four seconds rendered reach past the last pitch measurement, which ends at 3.6 s.
    for (const Case c : {Case{"--events", 44'100.0}, Case{"--midi", 44'100.0}, Case{"--events", 48'000.0},
                         Case{"--midi", 48'000.0}}) {
        SCOPED_TRACE(testing::Message() << c.input << " at " << c.rate << " Hz");
        const fs::path events = dir_ / (std::string(c.input) == "--events" ? "song.txt" : "song.mid");
        const Outcome o = render("song.wav", std::string(c.input) + " " + q(events) + " --seconds 4 --rate " +
                                                 std::to_string(static_cast<int>(c.rate)));
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_EQ(stat(o, "underruns"), 0u) << o.output;
        const std::string delay = o.line("delay");
        // The report has a delay line exactly when the output rate differs from 44,100 Hz. Its
        // value is in frames at the output rate, which is why expect_song divides it by that rate.
        EXPECT_EQ(delay.empty(), c.rate == 44'100.0) << o.output;
        expect_song(dir_ / "song.wav", c.rate, delay.empty() ? 0.0 : std::stod(delay));
    }
}

TEST_F(KwoEngineRun, TheReportNamesThePackageTheCountersAndTheSynth) {
    const Outcome o = render("plain.wav", "--seconds 1.5");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("status Running from_snapshot=0 took="), std::string::npos) << o.output;
    EXPECT_EQ(o.line("hash").size(), 64u) << o.output;
    std::vector<std::string> names;
    for (const auto& [name, value] : o.stats()) names.push_back(name);
    // The whole list is compared, order included, so adding, renaming or moving a counter in the
    // tool's stats line needs the same change here.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "underruns", "missing_frames", "frames_produced", "midi_dropped", "output_overflow",
                         "cycles", "slow_cycles", "busy_ns", "jit_block_steps", "jit_interp_steps",
                         "jit_compiled", "dsp_interp", "dsp_native", "dsp_compiles", "dsp_failed"}));
    // The engine must have produced at least the 66,150 frames the file holds. It may have
    // produced more, since it can run ahead of what the host has taken.
    EXPECT_GE(stat(o, "frames_produced"), 1.5 * 44'100);
    EXPECT_TRUE(o.line("synth").starts_with("name=")) << o.output;
    EXPECT_TRUE(o.line("catalog").starts_with("patches=512 ")) << o.output;
    EXPECT_EQ(o.line("card-image"), "") << "no card, no card lines";
    EXPECT_NE(o.line("controllers-assigned"), "");
    EXPECT_EQ(o.line("delay"), "");
    EXPECT_EQ(o.line("usage-total"), "") << "usage only when asked for";
    // 1.5 s of stereo 32-bit floats at 44,100 Hz, without a PEAK chunk.
    SF_INFO info{};
    SNDFILE* f = sf_open((dir_ / "plain.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.frames, 66'150);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44'100);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    sf_close(f);
    const Bytes wav = file_bytes(dir_ / "plain.wav");
    EXPECT_EQ(std::search(wav.begin(), wav.end(), std::begin("PEAK"), std::end("PEAK") - 1), wav.end());
}

// --usage: a line per thread still there, the worker and the tool's own
// (the host's audio thread) among them, and one for the whole process.
TEST_F(KwoEngineRun, TheUsageReportNamesEachThreadAndTheWholeProcess) {
    const Outcome o = render("usage.wav", "--seconds 1 --usage");
    ASSERT_EQ(o.status, 0) << o.output;
    std::set<std::string> names;
    for (const std::string& l : o.lines("usage-thread")) {
        std::istringstream fields(l);
        std::vector<std::string> keys;
        for (std::string f; fields >> f;) {
            // Each field is split at its first equals sign. Only the name is kept as text; the
            // other values must read as numbers that are not negative. As fields are separated by
            // blanks, this works only for thread names without blanks.
            const size_t eq = f.find('=');
            ASSERT_NE(eq, std::string::npos) << l;
            keys.push_back(f.substr(0, eq));
            if (keys.back() == "name")
                names.insert(f.substr(eq + 1));
            else
                EXPECT_GE(std::stod(f.substr(eq + 1)), 0.0) << l;
        }
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"name", "id", "cpu_pct", "wakeups_per_s", "preempted_per_s"}))
            << l;
    }
    EXPECT_TRUE(names.contains("kwo-engine")) << o.output;
    EXPECT_TRUE(names.contains("kwo-engine-run")) << o.output;
    const std::string total = o.line("usage-total");
    ASSERT_TRUE(total.starts_with("cpu_pct=")) << o.output;
    // The prefix "cpu_pct=" is eight characters long. stod reads the number after it and stops at
    // the first character that does not belong, so further fields on the line do no harm.
    EXPECT_GT(std::stod(total.substr(8)), 0.0);
}

// More timed MIDI than the ring holds: what it refuses is offered again and
// is no drop, and a note after it all still sounds at its time.
TEST_F(KwoEngineRun, MidiBeyondTheRingsCapacityIsQueuedAsItDrains) {
    if (testos::python().empty()) GTEST_SKIP() << "no python3 with numpy for measure.py";
    std::string events;
    // The times run from 1.0000 to 1.9999 s, 0.1 ms apart. The zeros in front keep four digits
    // after the point: without them, k = 7 would give 1.7 s in place of 1.0007 s, and the events
    // would be out of order.
    for (int k = 0; k < 10'000; ++k)
        events += "1." + std::string(k < 1000 ? "0" : "") + std::string(k < 100 ? "0" : "") +
                  std::string(k < 10 ? "0" : "") + std::to_string(k) + " midi F8\n";
    events += "2.5 midi 90 45 64\n";
    std::ofstream(dir_ / "clocks.txt") << events;
    const Outcome o = render("clocks.wav", "--events " + q(dir_ / "clocks.txt") + " --seconds 3");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(stat(o, "midi_dropped"), 0u);
    const double onset =
        measure(dir_ / "clocks.wav", "onset", "frame", 2.4, 0.2, {"--threshold-dbfs", "-40"}) / 44'100.0;
    EXPECT_NEAR(onset, 2.5, 0.001);
}

// With a card the report adds the card's mirror: its image kind (0 MD-1,
// 1 MD-2) and whether its dump and names have come in.
TEST_F(KwoEngineRun, WithACardTheReportNamesTheCardImageAndNames) {
    // The blank that ends each expected text closes the number, so that kind=1 does not also match
    // a kind of 10 or more.
    for (const auto& [card, kind] : {std::pair{"md1", "kind=0 "}, std::pair{"md2", "kind=1 "}}) {
        SCOPED_TRACE(card);
        const Outcome o = render("card.wav", std::string("--seconds 1 --card ") + card);
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_TRUE(o.line("card-image").starts_with(std::string(kind) + "generation=")) << o.output;
        EXPECT_NE(o.line("card-image").find(" complete="), std::string::npos) << o.output;
        EXPECT_TRUE(o.line("card-names").starts_with("complete=")) << o.output;
        EXPECT_NE(o.line("card-names").find(" first="), std::string::npos) << o.output;
    }
}

// A fast run gives the worker its passes: raw MIDI through the outbox sounds
// within a block and one target fill of its time, a patch file loads, and
// the frame is the screen the test OS draws.
TEST_F(KwoEngineRun, OtherEventsActWithinOneTargetFillOfTheirTime) {
    if (testos::python().empty()) GTEST_SKIP() << "no python3 with numpy for measure.py";
    // The events file names the patch without a folder, and such names are looked up beside the
    // events file, so the patch is copied there. Its name must keep the leading number, which
    // gives the slot.
    fs::copy_file(testos::p00_folder("nq") / "001 Disk Lead.p00", dir_ / "001 Disk Lead.p00");
    std::ofstream(dir_ / "events.txt")
        << "1.5 raw 90 45 64\n2.0 raw 90 45 00\n2.2 patches \"001 Disk Lead.p00\"\n";
    const Outcome o = render(
        "raw.wav", "--events " + q(dir_ / "events.txt") + " --seconds 3 --frame " + q(dir_ / "screen.ppm"));
    ASSERT_EQ(o.status, 0) << o.output;
    const double onset =
        measure(dir_ / "raw.wav", "onset", "frame", 1.0, 1.5, {"--threshold-dbfs", "-40"}) / 44'100.0;
    EXPECT_GE(onset, 1.5);
    // The allowance adds up to 512 + 4,096 + 74 = 4,682 frames, about 0.106 s. Raw MIDI carries no
    // frame of its own to sound at, so it is held to a range here, where timed notes in the other
    // tests are held to 1 ms.
    EXPECT_LE(onset, 1.5 + (512.0 + 4'096.0 + 2 * 37.0) / 44'100.0);
    // The search for silence starts at 1.7 s, while the note is held. Silence found before 2.0 s
    // would mean that the note was cut off before its raw note-off.
    const double silent =
        measure(dir_ / "raw.wav", "silence", "frame", 1.7, 1.3, {"--threshold-dbfs", "-40"});
    EXPECT_GE(silent / 44'100.0, 2.0);
    EXPECT_EQ(o.line("patch-load"), "kind=Loaded count=1") << o.output;

    const Bytes ppm = file_bytes(dir_ / "screen.ppm");
    const std::string header = "P6\n320 240\n255\n";
    // The header is 15 bytes and the picture 230,400, three for each pixel. The size is asserted
    // first because the comparison and the subspan below read that many bytes.
    ASSERT_EQ(ppm.size(), header.size() + 320 * 240 * 3);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), ppm.begin()));
    const auto pixels = std::span(ppm).subspan(header.size());
    // This looks for two neighbouring bytes that differ. A picture that was never drawn, with the
    // same value in every byte, has none and fails.
    EXPECT_NE(std::adjacent_find(pixels.begin(), pixels.end(), std::not_equal_to<>()), pixels.end())
        << "the screen is drawn";
}

// A 1 kHz sine at the host rate, left 0.5 and right 0.25.
void write_sine(const fs::path& path, int rate, double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved, left then right, so the vector holds two floats for each frame. The
    // loop and the write below count frames and therefore use half its size.
    std::vector<float> samples(2 * static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const double x = std::sin(2 * std::numbers::pi * 1'000.0 * static_cast<double>(i) / rate);
        samples[2 * i] = static_cast<float>(0.5 * x);
        samples[2 * i + 1] = static_cast<float>(0.25 * x);
    }
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(f);
}

// The test OS adds the host's input to its output: a fast run hands it over
// at the pace a real-time host would, so that all of it sounds, through the
// converters too.
TEST_F(KwoEngineRun, TheHostInputReachesTheOutput) {
    if (testos::python().empty()) GTEST_SKIP() << "no python3 with numpy for measure.py";
    for (const int rate : {44'100, 48'000}) {
        SCOPED_TRACE(rate);
        // The input lasts 3 s and the render 2.5 s, so the sine does not run out before the end.
        // The part measured, 1.5 to 2.3 s, lies after the first second, in which the engine gets
        // ready.
        write_sine(dir_ / "in.wav", rate, 3.0);
        const Outcome o = render("out.wav", "--input " + q(dir_ / "in.wav") + " --rate " +
                                                std::to_string(rate) + " --seconds 2.5");
        ASSERT_EQ(o.status, 0) << o.output;
        // The two channels have different amplitudes, so swapped or mixed channels fail the check.
        for (const auto& [channel, amplitude] : {std::pair{"left", 0.5}, std::pair{"right", 0.25}}) {
            SCOPED_TRACE(channel);
            const std::vector<std::string> args = {"--channel", channel};
            EXPECT_NEAR(measure(dir_ / "out.wav", "fundamental", "frequency", 1.5, 0.8, args), 1'000.0,
                        0.001);
            EXPECT_NEAR(measure(dir_ / "out.wav", "fundamental", "amplitude", 1.5, 0.8, args), amplitude,
                        0.0001);
        }
    }
}

TEST_F(KwoEngineRun, ASecondRunWithTheSameCacheStartsFromTheSnapshot) {
    const fs::path cache = dir_ / "cache";
    const Outcome first = render("a.wav", "--seconds 0.5 --cache " + q(cache));
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("status Running from_snapshot=0"), std::string::npos) << first.output;
    // Only the cache is shared with the first run, so the snapshot must come from there. The
    // second run must report that it used it and must never report Booting.
    const Outcome second = render("b.wav", "--seconds 0.5 --cache " + q(cache));
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("status Running from_snapshot=1"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("status Booting"), std::string::npos) << second.output;
}

// A save event writes the engine's state, a delta against the boot snapshot
// tagged with the package's hash, and prints its line before the report; a
// file that cannot be written is a failed save and the run goes on. A second
// run from the same cache restores the state and plays; a state whose tag
// is altered is refused with the engine's report, and the run plays as
// without it. On the base model, whose engine saves little.
TEST_F(KwoEngineRun, ASavedStateIsRestoredByASecondRun) {
    if (!testos::have_package("base")) GTEST_SKIP() << "no test OS package base";
    const std::string cache = " --cache " + q(dir_ / "cache");
    // The second save goes to a folder that does not exist, to show that a failed save costs
    // neither the other save nor the run, whose exit status must still be 0.
    std::ofstream(dir_ / "save.txt") << "1 save state.kws\n1 save \"no folder/state.kws\"\n";
    // The first save of a process loads the boot snapshot, which can outlast
    // the plug-in's 1.5 s on a busy machine: the test gives it longer.
    const Outcome saving =
        render_on("base", "saving.wav",
                  "--events " + q(dir_ / "save.txt") + " --seconds 1.5 --save-timeout 60" + cache);
    ASSERT_EQ(saving.status, 0) << saving.output;
    EXPECT_EQ(saving.lines("restore-report"), std::vector<std::string>{"None"}) << saving.output;
    // find gives the largest possible position for a text that is absent. A missing restore-report
    // therefore fails this comparison, and a missing save line fails the next one.
    EXPECT_LT(saving.output.find("restore-report "), saving.output.find("save ")) << saving.output;
    EXPECT_LT(saving.output.find("save "), saving.output.find("hash ")) << "saves end before the report";

    const std::regex ok(
        R"(ok payload=(\d+) delta=(\d+) wait_ms=\d+\.\d{3} encode_ms=\d+\.\d{3} delta_ms=\d+\.\d{3})");
    const std::string failed =
        "failed writing " + (dir_ / "no folder" / "state.kws.tmp").string() + ": No such file";
    std::vector<std::string> payload_and_delta;
    int fails = 0;
    // Every save line has to be either a full success or the one expected failure; anything else
    // is reported with its text. A success adds two strings, payload and delta, so the size of 2
    // asserted below means exactly one good save.
    for (const std::string& l : saving.lines("save")) {
        if (std::smatch m; std::regex_match(l, m, ok))
            payload_and_delta.insert(payload_and_delta.end(), {m[1].str(), m[2].str()});
        else if (l.starts_with(failed))
            ++fails;
        else
            ADD_FAILURE() << "save " << l;
    }
    ASSERT_EQ(payload_and_delta.size(), 2u) << "one save ok\n" << saving.output;
    EXPECT_EQ(fails, 1) << saving.output;
    const Bytes state = file_bytes(dir_ / "state.kws");
    EXPECT_EQ(payload_and_delta[1], std::to_string(state.size())) << "the delta is written whole";
    EXPECT_GT(std::stoull(payload_and_delta[0]), state.size());
    // The failure message shows that a state is first written under a .tmp name; after a good
    // save, that file must be gone.
    EXPECT_FALSE(fs::exists(dir_ / "state.kws.tmp"));
    const auto header = machine::delta::inspect(state);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->package, saving.line("hash"));
    EXPECT_EQ(header->snapshot_version, 7u);

    Bytes other = state;
    ASSERT_GT(other.size(), machine::delta::FIXED_HEADER_LEN);
    // Flipping one bit changes the tag but not its length, so the rest of the header stays where
    // it was and the refusal is about the package. The size is asserted first, so that this index
    // exists.
    other[machine::delta::FIXED_HEADER_LEN] ^= 1;  // the tag's first character
    write_bytes(dir_ / "other.kws", other);
    std::ofstream(dir_ / "note.txt") << "1.2 midi 90 45 64\n";
    const std::pair<const char*, const char*> cases[] = {
        {"state.kws", "Restored"},
        {"other.kws", "Failed the saved state is for a different package"},
    };
    for (const auto& [file, report] : cases) {
        SCOPED_TRACE(file);
        const Outcome o = render_on(
            "base", "played.wav",
            "--events " + q(dir_ / "note.txt") + " --seconds 2 --state-in " + q(dir_ / file) + cache);
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_EQ(o.lines("restore-report"), std::vector<std::string>{report}) << o.output;
        EXPECT_NE(o.output.find("status Running from_snapshot=1 "), std::string::npos) << o.output;
        // Moving on to the next case, and not skipping the test, keeps the report checks for both
        // states even where the audio cannot be measured.
        if (testos::python().empty()) continue;
        const fs::path wav = dir_ / "played.wav";
        EXPECT_NEAR(measure(wav, "onset", "frame", 1.15, 0.1, {"--threshold-dbfs", "-40"}) / 44'100.0, 1.2,
                    0.001);
        const double hz = measure(wav, "fundamental", "frequency", 1.3, 0.5);
        EXPECT_NEAR(1200.0 * std::log2(hz / note_hz(69)), 0.0, 0.1) << hz << " Hz";
    }
}

// MIDI only: what the engine plays does not depend on when the host takes it.
// A fill of 16,384 frames (0.37 s) for both, so that a busy machine does not
// make the real-time run underrun, which would change its audio.
// A render that underran lacks frames the fast one has: the comparison takes
// the first of a few real-time renders that kept up (a busy machine may
// starve one), and fails when none did.
TEST_F(KwoEngineRun, RealtimeRenderEqualsAFastOne) {
    std::ofstream(dir_ / "song.txt") << SONG_EVENTS;
    const std::string args = "--events " + q(dir_ / "song.txt") + " --seconds 5 --fill 16384";
    const Outcome fast = render("fast.wav", args);
    ASSERT_EQ(fast.status, 0) << fast.output;
    Outcome realtime;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each attempt writes the same file again, so once the loop ends, realtime and
        // realtime.wav both belong to the last attempt made. The assertion after the loop
        // therefore tells whether that one kept up, whether the loop ended early or used up its
        // four tries.
        realtime = render("realtime.wav", args + " --realtime");
        ASSERT_EQ(realtime.status, 0) << realtime.output;
        if (stat(realtime, "underruns") == 0) break;
    }
    ASSERT_EQ(stat(realtime, "underruns"), 0u) << "no real-time render of four kept up\n" << realtime.output;
    const Bytes a = file_bytes(dir_ / "fast.wav"), b = file_bytes(dir_ / "realtime.wav");
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the real-time render differs from the fast one\n"
                        << fast.output << realtime.output;
}

TEST_F(KwoEngineRun, BadArgumentsAndFilesAreRefused) {
    std::ofstream(dir_ / "bad.txt") << "# fine\n1 midi 90 45 64\n2 midi 90 45 64 00\n";
    std::ofstream(dir_ / "missing.txt") << "1 syx nowhere.syx\n";
    std::ofstream(dir_ / "low-fill.txt") << "1 fill 100\n";
    std::ofstream(dir_ / "notes.txt") << "1 midi 90 45 64\n";
    const std::string pkg = "--package " + q(package_) + " ";
    const std::string out = " --out " + q(dir_ / "x.wav");
    struct Case {
        std::string args;
        std::string message;
    };
    // Each command has one thing wrong, and the rest is as the tool needs it, so the message
    // expected can only come from that one. The two fill cases reach the same limit by different
    // ways: the --fill option and a fill event inside the events file.
    const Case cases[] = {
        {"--out " + q(dir_ / "x.wav"), "no --package given"},
        {pkg, "no --out given"},
        {pkg + out + " --card md3", "--card takes none, md1 or md2, not 'md3'"},
        {pkg + out + " --idle-skip maybe", "--idle-skip takes on or off"},
        {pkg + out + " --rate 0", "--rate takes a number above 0"},
        {pkg + out + " --save-timeout 0", "--save-timeout takes a number above 0"},
        {pkg + out + " --block 0", "--block takes a whole number from 1 to 65536, not '0'"},
        {pkg + out + " --boot-cycles -5", "--boot-cycles takes a whole number"},
        {pkg + out + " --seconds", "--seconds needs a value"},
        {pkg + out + " --speed 2", "unknown option --speed"},
        {pkg + out + " --events " + q(dir_ / "notes.txt") + " --midi " + q(dir_ / "song.mid"),
         "give --events or --midi, not both"},
        {pkg + out + " --events " + q(dir_ / "bad.txt"), "bad.txt: line 3: 'midi' takes 1 to 3 bytes, not 4"},
        {pkg + out + " --events " + q(dir_ / "missing.txt"), "missing.txt: line 1: reading "},
        {pkg + out + " --events " + q(dir_ / "none.txt"), "none.txt: No such file"},
        {pkg + out + " --midi " + q(dir_ / "notes.txt"), "not a standard MIDI file"},
        {pkg + out + " --fill 300", "--fill 300 is below the 512 frames a block needs without --realtime"},
        {pkg + out + " --events " + q(dir_ / "low-fill.txt"), "line 1: fill 100 is below the 512 frames"},
        {pkg + out + " --input " + q(dir_ / "none.wav"), "none.wav"},
        {pkg + out + " --state-in " + q(dir_ / "none.kws"),
         "--state-in: reading " + (dir_ / "none.kws").string() + ": No such file"},
        {pkg + out + " --state-in " + q(dir_.path()), ": Is a directory"},
        {"--package " + q(dir_ / "nothing.zip") + out, "nothing.zip"},
        {pkg + " --out " + q(dir_ / "no" / "x.wav"), "writing "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = run(c.args);
        // Status 2 means that the tool refused its arguments or files before starting; an engine
        // that fails to start gives 1, as the next test shows.
        EXPECT_EQ(o.status, 2) << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
        EXPECT_EQ(o.output.find("status "), std::string::npos) << "refused before the engine starts";
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
}

TEST_F(KwoEngineRun, APackageTheEngineCannotBootFailsWithItsStatus) {
    // The file exists and can be read, so it passes the tool's own checks, and it is the engine
    // that rejects its contents. A package path that leads nowhere is refused earlier, with status
    // 2.
    std::ofstream(dir_ / "junk.zip") << "not a package";
    const Outcome o = run("--package " + q(dir_ / "junk.zip") + BOOT + " --out " + q(dir_ / "x.wav"));
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("status Failed "), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
}

}  // namespace
