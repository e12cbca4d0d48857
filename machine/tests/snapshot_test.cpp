// The machine payload, snapshot files, machine copies and state deltas, on
// machines that ran the guest programs into varied states.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "machine/machine.h"
#include "machine/saved.h"
#include "machine/snapshot.h"
#include "machine/tests/dsp_program.h"

namespace machine {
namespace {

using kwo::record::DecodeError;
using snapshot::IoError;
using Bytes = std::vector<uint8_t>;

// Each byte is written with a space behind it and the last space is removed; an empty input has
// none to remove and gives an empty string.
std::string hex(const Bytes& b) {
    std::string s;
    for (uint8_t x : b) s += kwo::strfmt("%02X ", x);
    if (!s.empty()) s.pop_back();
    return s;
}

// A path of this process and test alone: tests run in parallel processes.
std::string temp_path(const std::string& name) {
    // There is no current test outside a running one, and the name "none" stands in.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    // Parameterised suite and test names contain slashes, which would name folders that do not
    // exist. Only the test part is changed: a slash in `name` stays, and the missing-folder test
    // depends on that.
    for (char& c : test)
        if (c == '/') c = '_';
    return testing::TempDir() + "kwo_snapshot_" + std::to_string(::getpid()) + "_" + test + "_" + name;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or
// contents.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The complete state as one buffer: the machine record followed by the DSP's record.
Bytes payload_of(const Machine& m) {
    Bytes out;
    m.payload_into(out);
    return out;
}

// A snapshot file around an arbitrary payload, compressed by zlib itself.
Bytes snapshot_bytes(const Bytes& payload, uint32_t version = 7) {
    // The header is the 8 magic bytes and the version as four little-endian bytes, so version 7 is
    // 07 00 00 00.
    Bytes out(snapshot::MAGIC, snapshot::MAGIC + 8);
    for (unsigned i = 0; i < 4; ++i) out.push_back(uint8_t(version >> (8 * i)));
    // compressBound gives the worst-case size; compress2 then lowers len to the bytes really used,
    // and only those are copied out.
    uLongf len = compressBound(uLong(payload.size()));
    Bytes packed(len);
    EXPECT_EQ(compress2(packed.data(), &len, payload.data(), uLong(payload.size()), 1), Z_OK);
    out.insert(out.end(), packed.begin(), packed.begin() + ptrdiff_t(len));
    return out;
}

// ---- the board's small records and the fresh machine

TEST(MachinePayload, SmallRecordsHaveTheirBytes) {
    IrlSource irl{13, 5442, 0, false, 3, 3, 0};
    // Integers have variable length: small ones take one byte, FB announces two bytes and FC four,
    // low byte first. 5442 is 0x1542, hence FB 42 15, and 70000 is 0x11170, hence FC 70 11 01 00.
    EXPECT_EQ(hex(kwo::record::to_bytes(irl)), "0D FB 42 15 00 00 03 03 00");
    AccessStat stat{1, 0, 70000, 0};
    EXPECT_EQ(hex(kwo::record::to_bytes(stat)), "01 00 FC 70 11 01 00 00");
    // Latch memory is a hash map; it is written in address order however it was filled.
    for (bool reversed : {false, true}) {
        std::unordered_map<uint32_t, uint8_t> latch;
        if (reversed) {
            latch[0x04000000] = 0x34;
            latch[0x04000010] = 0x12;
        } else {
            latch[0x04000010] = 0x12;
            latch[0x04000000] = 0x34;
        }
        // The count 2 comes first, then each address as FC and four bytes, followed by its value
        // byte. An order taken from the hash map would make equal machines encode differently.
        EXPECT_EQ(hex(kwo::record::to_bytes(latch)), "02 FC 00 00 00 04 34 FC 10 00 00 04 12");
    }
}

// Bytes of the CPU record that starts every payload.
size_t cpu_record_len(const Machine& m) {
    // Walks the CPU's fields with a Counter that adds up their encoded sizes. The result is also
    // the offset of the model index, the byte that several tests below overwrite. saved::cpu takes
    // a mutable reference, hence the cast.
    kwo::record::Counter c;
    saved::cpu(c, const_cast<sh4::Cpu&>(m.cpu));
    return size_t(c.total());
}

// A machine that has run nothing: 64 KiB of flash filled with 0xFF and no NAND image.
Machine fresh(Model model) {
    Machine m(std::vector<uint8_t>(0x10000, 0xFF), model, std::nullopt);
    m.board.trace_io = false;
    return m;
}

TEST(MachinePayload, FreshBaseModelHasNoArea2RamAndNoNand) {
    Machine m = fresh(Model::Base);
    const Bytes p = encode_machine_payload(m);
    const size_t at = cpu_record_len(m);
    EXPECT_EQ(p[at], 0x00);  // the model
    // After the flash record and the SDRAM block: an empty area-2 RAM.
    const size_t flash_len = size_t(kwo::record::encoded_size(m.board.flash));
    // FC opens the SDRAM's length, which is too large for a shorter form.
    EXPECT_EQ(p[at + 1 + flash_len], 0xFC);
    // Skips the model byte, the flash record, the five length bytes (FC and four more) and the
    // SDRAM itself.
    const size_t area2 = at + 1 + flash_len + 5 + SDRAM_SIZE;
    EXPECT_EQ(p[area2], 0x00);

    Machine nq = fresh(Model::Nq);
    EXPECT_EQ(encode_machine_payload(nq)[at], 0x01);
}

TEST(MachinePayload, AModelIndexOfTwoFails) {
    Machine m = fresh(Model::Base);
    Bytes p = encode_machine_payload(m);
    // The two models have indices 0 and 1, so 2 is the first invalid value.
    p[cpu_record_len(m)] = 2;
    auto r = decode_machine_payload(p);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("variant index 0 <= i < 2"), std::string::npos) << r.error().display();
}

TEST(MachinePayload, DecodingRebuildsTheUnsavedFields) {
    Machine m = fresh(Model::Nq);
    // The fields from here to skipped_cycles get values unlike those of a new machine, so the
    // checks on the decoded one would notice if any were carried over.
    m.cpu.p4_writes = m.cpu.ccn_reads = m.cpu.exceptions = 9;
    m.board.audio_enabled = false;
    m.board.observer.enabled = true;
    m.board.write_tracking = true;
    m.board.activity = 5;
    m.idle_skip = true;
    m.skipped_cycles = 7;
    auto r = decode_machine_payload(encode_machine_payload(m));
    ASSERT_TRUE(r) << r.error().display();
    const Machine& d = **r;
    EXPECT_EQ(d.cpu.p4_writes + d.cpu.ccn_reads + d.cpu.exceptions, 0u);
    EXPECT_TRUE(d.board.audio_enabled);
    EXPECT_FALSE(d.board.observer.enabled);
    EXPECT_EQ(d.board.observer.limit, zoa::BOARD_LOG_LIMIT);
    EXPECT_FALSE(d.board.write_tracking);
    EXPECT_EQ(d.board.activity, 0u);
    EXPECT_EQ(d.board.epoch, 1u);
    EXPECT_FALSE(d.idle_skip);
    EXPECT_EQ(d.skipped_cycles, 0u);
    EXPECT_EQ(d.run_target, 0u);
    EXPECT_EQ(d.instruction_limit, NO_LIMIT);
    // The two machines differ in the unsaved fields and still encode alike, so none of those
    // fields reaches the payload.
    EXPECT_EQ(encode_machine_payload(d), encode_machine_payload(m));
}

// Values a damaged or crafted payload may hold that no machine can: each is
// refused when read, with a text naming what was expected.
TEST(MachinePayload, ValuesOutsideTheRecordsInvariantsAreRefused) {
    struct Case {
        const char* expectation;
        Model model;
        // Breaks one rule in a live machine. The encoder writes such a state without complaint, so
        // the refusal has to come from the decoder.
        void (*damage)(Machine&);
    };
    const Case cases[] = {
        {"an SDRAM of 67108864 bytes", Model::Base, [](Machine& m) { m.board.sdram = RamBytes(4096); }},
        {"no area-2 RAM on the base model", Model::Base, [](Machine& m) { m.board.area2_ram = RamBytes(16); }},
        {"an area-2 RAM of 67108864 bytes", Model::Nq, [](Machine& m) { m.board.area2_ram = RamBytes(); }},
        {"no NAND disk on the base model", Model::Base,
         [](Machine& m) { m.board.nand.emplace(std::vector<uint8_t>(32 * nand::PAGE_BYTES, 0xFF)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectation);
        Machine m = fresh(c.model);
        c.damage(m);
        auto r = decode_machine_payload(encode_machine_payload(m));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(c.expectation), std::string::npos) << r.error().display();
    }
}

TEST(MachinePayload, ACutPayloadFailsWithTheEndOfData) {
    Machine m = fresh(Model::Base);
    // Gives the board's collections entries, so that cuts also fall inside elements and not just
    // next to zero counts.
    m.board.latch[0x14000000] = 1;
    m.board.irl_sources.push_back({13, 5442, 0, true, 1, 0, 0});
    m.board.fifo_capture = {1, 2, 3};
    const Bytes p = encode_machine_payload(m);
    // Cuts through the processor record and the board's first fields, through the
    // last records, and a spread through the memories. (The devices' own records
    // are cut at every length in their own tests.)
    std::vector<size_t> cuts;
    // Starts at 0, the empty payload, and goes 16 bytes past the CPU record into the model index
    // and flash.
    for (size_t i = 0; i < cpu_record_len(m) + 16; ++i) cuts.push_back(i);
    for (size_t i = 1; i <= 40; ++i) cuts.push_back(p.size() - i);
    for (size_t k = 1; k < 6; ++k) cuts.push_back(p.size() / 6 * k);
    for (size_t cut : cuts) {
        auto r = decode_machine_payload(std::span<const uint8_t>(p.data(), cut));
        ASSERT_FALSE(r) << "cut at " << cut;
        // The kind matters as much as the failure: a short payload must not be taken for one with
        // a bad value.
        ASSERT_EQ(r.error().kind, DecodeError::Kind::EndOfData) << "cut at " << cut << ": " << r.error().display();
    }
}

// ---- the DSP device's saved form

TEST(DspPayload, ADecodedDeviceRunsThePortableEngineWithItsRings) {
    Dsp d;
    d.frames = 77;
    d.input = {1, -2, 3};
    // The largest and smallest samples show that all 32 bits and the sign survive.
    d.output = {0x7FFFFFFF, INT32_MIN};
    d.capture_pairs.emplace_back(1, 2);
    d.push_ext_audio(5);
    const Bytes saved = dsp::encode_dsp_payload(d);
    auto r = dsp::decode_dsp_payload(saved);
    ASSERT_TRUE(r) << r.error().display();
    // Decoding always gives the portable engine; the callers that want another one choose it
    // afterwards, as the scenario tests show.
    EXPECT_TRUE(r->chip.is_portable());
    EXPECT_EQ(r->frames, 77u);
    EXPECT_EQ(r->input, d.input);
    EXPECT_EQ(r->output, d.output);
    // Host audio and captures are not saved.
    EXPECT_TRUE(r->capture_pairs.empty());
    EXPECT_FALSE(r->ext_audio_on);
    // Equal bytes although the captures and host audio were lost, so neither is part of the saved
    // form.
    EXPECT_EQ(dsp::encode_dsp_payload(*r), saved);
    // Either engine saves the same bytes.
    ASSERT_TRUE(d.set_engine(true));
    EXPECT_EQ(dsp::encode_dsp_payload(d), saved);
}

TEST(DspPayload, DuplicateRunsTheSourcesEngine) {
    for (bool portable : {false, true}) {
        Dsp d;
        ASSERT_TRUE(d.set_engine(portable));
        d.frames = 3;
        d.input = {9};
        auto copy = d.duplicate();
        ASSERT_TRUE(copy) << copy.error().display();
        // A plain encode and decode would come back portable, so duplicate() has to carry the
        // engine choice over itself.
        EXPECT_EQ(copy->chip.is_portable(), portable);
        EXPECT_EQ(dsp::encode_dsp_payload(*copy), dsp::encode_dsp_payload(d));
    }
}

TEST(DspPayload, DamagedRingsAndCutsFail) {
    Dsp d;
    // The limit is 65,536 words, so this is the smallest ring that must be refused; the encoder
    // still writes it.
    d.input.assign(dsp::RING_LIMIT + 1, 0);
    auto r = dsp::decode_dsp_payload(dsp::encode_dsp_payload(d));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("a sample ring of at most 65536 words"), std::string::npos);

    Dsp small;
    small.output = {1, 2};
    const Bytes saved = dsp::encode_dsp_payload(small);
    // An empty input, one byte, the middle, and two cuts inside the last fields.
    for (size_t cut : {size_t(0), size_t(1), saved.size() / 2, saved.size() - 3, saved.size() - 1}) {
        auto c = dsp::decode_dsp_payload(std::span<const uint8_t>(saved.data(), cut));
        ASSERT_FALSE(c) << "cut at " << cut;
        EXPECT_EQ(c.error().kind, DecodeError::Kind::EndOfData);
    }
}

// ---- machines in varied states

#ifdef KWO_MACHINE_GUEST_DIR
Bytes guest(const std::string& name) { return read_file(std::string(KWO_MACHINE_GUEST_DIR) + "/" + name + ".bin"); }

// Fills 64 pages with a computed pattern: byte i is the low eight bits of i * 7 plus its page
// number, so byte 1 is 7.
Bytes synthetic_disk() {
    Bytes image(64 * nand::PAGE_BYTES);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / nand::PAGE_BYTES);
    return image;
}

// One starting state for the parameterised tests. `guest` is the file name, without ".bin", of the
// program placed in flash.
struct Scenario {
    const char* name;
    const char* guest;
    Model model;
    bool disk;
    bool dsp_program;  // a running ZOA program fed with samples
    bool portable;     // the DSP runs the portable engine
    uint64_t first;    // cycles before the first capture
};

// boot() looks for the panel scenario by its exact name and for "midi_echo" by its guest, so
// renaming either silently drops its input. The format test takes entry 1 by position, and test
// names are made from the positions.
const Scenario SCENARIOS[] = {
    {"timers on the base model", "tmu_count", Model::Base, false, false, false, 1'500'000},
    {"timers and a DSP program on the NQ edition", "tmu_count", Model::Nq, false, true, false, 1'000'000},
    {"a DSP program on the portable engine", "tmu_count", Model::Nq, false, true, true, 700'000},
    {"the NAND driver", "nand_disk", Model::Nq, true, false, false, 2'000'000},
    {"the panel handshake with a tap", "panel_hello", Model::Base, false, false, false, 3'000'000},
    {"the UART loopback", "uart_loop", Model::Nq, false, false, false, 1'000'000},
    {"DMA with its end interrupt", "dma_copy", Model::Nq, false, false, false, 200'000},
    {"MIDI echo", "midi_echo", Model::Base, false, false, false, 1'200'000},
    {"flash programming", "flash_prog", Model::Base, false, false, false, 150'000},
};

// Builds a scenario's machine and queues its outside input before the first cycle. Two calls with
// the same scenario must give equal machines, because the idle-skip test compares such a pair.
std::unique_ptr<Machine> boot(const Scenario& s) {
    std::optional<Bytes> disk;
    if (s.disk) disk = synthetic_disk();
    auto m = std::make_unique<Machine>(guest(s.guest), s.model, disk);
    m->board.trace_io = false;
    m->board.sh7750.dmac.enabled = true;
    m->board.irl_sources.push_back({13, 5442, 0});
    // Lifts the limit on recorded output, so that long runs can be compared pair by pair.
    m->board.dsp.capture_pairs_limit = UINT64_MAX;
    if (s.dsp_program) {
        Board& b = m->board;
        const auto program = test::pass_through_program();
        // The program goes in through the board's bus, one word every 4 bytes of the host port, as
        // a guest would load it.
        for (uint32_t i = 0; i < program.size(); ++i) b.write32(test::HOST_PORT + 4 * i, program[i]);
        b.write32(test::HOST_PORT + 4 * 1000, 0);
        b.write8(test::HOST_PORT + 0x2004, 0x40);
        // The unsigned multiplication spreads the samples over the whole 32-bit range without
        // signed overflow; the first is 0x9E3779B9 taken as a signed value.
        for (int32_t i = 0; i < 4000; ++i) b.dsp.push_input(int32_t(0x9E3779B9u * uint32_t(i + 1)));
        b.dsp.push_ext_audio(0x1234567800ABCDEFull);
    }
    // Comparing with a std::string compares the text; two char pointers would compare addresses.
    if (s.name == std::string("the panel handshake with a tap")) m->tap_switch(panel::Switch::S3);
    if (s.guest == std::string("midi_echo")) {
        // Two MIDI messages, note on and note off for the same key 0x3C.
        const uint8_t note[] = {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00};
        m->board.sh7750.serial_rx_push(1, note);
    }
    // The engine is chosen last, with program and samples already in place, so switching has to
    // keep them.
    EXPECT_TRUE(m->board.dsp.set_engine(s.portable));
    return m;
}

class ScenarioTest : public testing::TestWithParam<Scenario> {};

// Takes one payload through every way of copying a machine: decoding, file, fork and delta. Copies
// must first encode to the same bytes, and the loaded and forked machines must still match the
// original after running on.
TEST_P(ScenarioTest, PayloadRoundTripsAndCopiesRunOnIdentically) {
    const Scenario& s = GetParam();
    auto m = boot(s);
    m->run_cycles(s.first);
    const uint64_t second = s.first + 345'679;

    // The payload, its length and a second capture into the same buffer.
    Bytes p1;
    m->payload_into(p1);
    EXPECT_EQ(m->payload_len(), p1.size());
    // The buffer starts longer than the payload and full of 0xAA, so leftover bytes or a missing
    // resize would show.
    Bytes again(p1.size() + 100, 0xAA);
    m->payload_into(again);
    ASSERT_TRUE(again == p1);

    // Decode and encode again.
    {
        kwo::record::SliceReader r(p1);
        auto d = decode_machine_payload(r);
        ASSERT_TRUE(d) << d.error().display();
        // The machine decoder stops in front of the DSP's record, so the same reader goes on with
        // it and must end with nothing left. The device is then moved into the board, because
        // payload_of writes both records.
        auto device = dsp::decode_dsp_payload(r);
        ASSERT_TRUE(device) << device.error().display();
        EXPECT_EQ(r.remaining(), 0u);
        (*d)->board.dsp = std::move(*device);
        ASSERT_TRUE(payload_of(**d) == p1);
    }

    // A snapshot file holds the same payload; the machine loaded from it runs the
    // native engine and goes on exactly like the original.
    const std::string path = temp_path("scenario.snap");
    ASSERT_TRUE(m->save_state(path));
    // Inflates the file without building a machine, which separates a fault in the file from one
    // in the decoding.
    auto inflated = delta::snapshot_payload(path);
    ASSERT_TRUE(inflated) << inflated.error().display();
    ASSERT_TRUE(*inflated == p1);
    auto loaded = Machine::load_state(path);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_FALSE((*loaded)->board.dsp.chip.is_portable());
    ASSERT_TRUE(payload_of(**loaded) == p1);

    auto fork = m->fork();
    ASSERT_TRUE(fork) << fork.error().display();
    // A fork keeps its source's engine, while a loaded machine gets the native one. For the
    // portable scenario the runs below therefore compare the two engines as well.
    EXPECT_EQ((*fork)->board.dsp.chip.is_portable(), s.portable);
    ASSERT_TRUE(payload_of(**fork) == p1);
    ASSERT_TRUE(payload_of(*m) == p1) << "the fork changed its source";

    for (Machine* x : {m.get(), loaded->get(), fork->get()}) {
        // boot() set this on the original; setting it on all three makes the copies record their
        // output too.
        x->board.dsp.capture_pairs_limit = UINT64_MAX;
        x->run_cycles(second);
    }
    const Bytes p2 = payload_of(*m);
    EXPECT_TRUE(payload_of(**loaded) == p2) << "the loaded machine went another way";
    EXPECT_TRUE(payload_of(**fork) == p2) << "the fork went another way";
    // The original is left out here, because it has been recording since boot and the copies only
    // since they were made.
    EXPECT_EQ((*loaded)->board.dsp.capture_pairs, (*fork)->board.dsp.capture_pairs);

    // The later state as a delta against the earlier one.
    const std::string tag(64, 'f');
    // The delta carries the base's checksum and the tag; restoring needs the same base and the
    // same tag.
    const Bytes d = delta::encode_delta_with_base_crc(p1, delta::checksum(p1), p2, tag);
    // At most a twentieth of the payload: memory that did not change must cost next to nothing.
    EXPECT_LT(d.size(), p2.size() / 20);
    auto restored = Machine::from_delta(p1, d, tag);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_FALSE((*restored)->board.dsp.chip.is_portable());
    EXPECT_TRUE(payload_of(**restored) == p2);
    std::remove(path.c_str());
}

// Skipping idle loops changes nothing that is saved, sent or played.
TEST_P(ScenarioTest, IdleSkippingChangesNothingSavedOrHeard) {
    const Scenario& s = GetParam();
    auto on = boot(s), off = boot(s);
    on->idle_skip = true;
    Bytes p_on, p_off;
    // Two stops, so that the second run starts from a state that skipping has already shaped.
    for (uint64_t target : {s.first, 2 * s.first + 1'000'003}) {
        SCOPED_TRACE(target);
        on->run_cycles(target);
        off->run_cycles(target);
        on->payload_into(p_on);
        off->payload_into(p_off);
        EXPECT_TRUE(p_on == p_off) << "the payloads differ";
        EXPECT_EQ(on->board.dsp.capture_pairs, off->board.dsp.capture_pairs);
    }
    // Guards the comparison: had the second machine tried to skip as well, equal results would
    // prove nothing.
    EXPECT_EQ(off->detector.attempts, 0u);
}

// The files as a second reader, written in Python with zlib and binascii, sees them.
TEST(SnapshotFormats, AnIndependentReaderAgrees) {
    auto m = boot(SCENARIOS[1]);
    m->run_cycles(600'000);
    const Bytes base = payload_of(*m);
    m->run_cycles(900'000);
    const Bytes next = payload_of(*m);
    // The spaces are why the command below puts the tag in quotes.
    const std::string tag = "an OS package";
    const std::string snap = temp_path("reader.snap"), payload = temp_path("payload"), base_file = temp_path("base"),
                      delta_file = temp_path("delta"), next_file = temp_path("next");
    // Saved after the second run, so the snapshot has to hold the same bytes as `next`.
    ASSERT_TRUE(m->save_state(snap));
    write_file(payload, next);
    write_file(base_file, base);
    write_file(delta_file, delta::encode_delta_with_base_crc(base, delta::checksum(base), next, tag));
    write_file(next_file, next);
    // Argument order: snapshot, its expected payload, delta base, delta, expected result, tag.
    // KWO_SNAPSHOT_READER must be a string literal, since it is joined to its neighbours at
    // compile time.
    const std::string command = "python3 " KWO_SNAPSHOT_READER " " + snap + " " + payload + " " + base_file + " " +
                                delta_file + " " + next_file + " '" + tag + "'";
    // The reader reports through its exit status, and anything but 0 fails the test.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    for (const std::string& f : {snap, payload, base_file, delta_file, next_file}) std::remove(f.c_str());
}

// Names the tests by index, because googletest allows only letters, digits and underscores there
// and the scenario names contain spaces.
INSTANTIATE_TEST_SUITE_P(Guests, ScenarioTest, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& i) { return std::to_string(i.index); });
#endif

// ---- snapshot files

class SnapshotFileTest : public testing::Test {
  protected:
    // Prepares one machine, its payload and a sound file around it; the tests damage copies of
    // these. The latch entry makes the state differ from a fresh machine's.
    void SetUp() override {
        m = std::make_unique<Machine>(fresh(Model::Base));
        m->board.latch[0x14000000] = 7;
        payload = payload_of(*m);
        file = snapshot_bytes(payload);
    }
    void TearDown() override { std::remove(path.c_str()); }
    // Writes `bytes` and reads them back both ways.
    void read_back(const Bytes& bytes) {
        // Puts the same bytes through load_state, which inflates and decodes, and
        // snapshot_payload, which only inflates, so a test can compare how each reports a fault.
        write_file(path, bytes);
        loaded = Machine::load_state(path);
        inflated = delta::snapshot_payload(path);
    }
    std::unique_ptr<Machine> m;
    Bytes payload;
    Bytes file;
    // Built together with the fixture, when the current test is already known, so its name is part
    // of the path.
    std::string path = temp_path("file.snap");
    snapshot::IoResult<std::unique_ptr<Machine>> loaded;
    snapshot::IoResult<Bytes> inflated;
};

TEST_F(SnapshotFileTest, TheFileIsTheHeaderAndOneZlibStream) {
    ASSERT_TRUE(m->save_state(path));
    const Bytes written = read_file(path);
    // Twelve header bytes and more than the two that open a zlib stream.
    ASSERT_GT(written.size(), 14u);
    EXPECT_EQ(hex(Bytes(written.begin(), written.begin() + 12)), "51 46 45 4D 53 4E 41 50 07 00 00 00");
    // One spare byte, so a stream that is one byte too long shows up as a different length.
    Bytes out(payload.size() + 1);
    uLongf len = uLongf(out.size());
    ASSERT_EQ(uncompress(out.data(), &len, written.data() + 12, uLong(written.size() - 12)), Z_OK);
    out.resize(len);
    EXPECT_TRUE(out == payload);
    // A file made by another zlib reads back the same.
    read_back(file);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_TRUE(payload_of(**loaded) == payload);
}

TEST_F(SnapshotFileTest, HeaderFaultsHaveTheirTexts) {
    struct Case {
        Bytes bytes;
        IoError::Kind kind;
        // The two readers word a wrong version differently: one names the range it can read, the
        // other the single current version. Null means that only the kind is checked.
        const char* load_text;
        const char* payload_text;
    };
    Bytes bad_magic = file;
    bad_magic[0] = 'X';
    // The first case has 11 bytes, one short of the header.
    const Case cases[] = {
        {Bytes(file.begin(), file.begin() + 11), IoError::Kind::UnexpectedEof, nullptr, nullptr},
        {bad_magic, IoError::Kind::InvalidData, "not a Q-Forma machine snapshot (bad magic)",
         "not a Q-Forma machine snapshot (bad magic)"},
        {snapshot_bytes(payload, 6), IoError::Kind::InvalidData,
         "snapshot format version 6 is not supported (this build reads versions 7 to 7)",
         "snapshot format version 6 is not the current version 7"},
        {snapshot_bytes(payload, 8), IoError::Kind::InvalidData,
         "snapshot format version 8 is not supported (this build reads versions 7 to 7)",
         "snapshot format version 8 is not the current version 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load_text ? c.load_text : "short file");
        read_back(c.bytes);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(inflated);
        EXPECT_EQ(loaded.error().kind, c.kind);
        EXPECT_EQ(inflated.error().kind, c.kind);
        if (c.load_text) {
            EXPECT_EQ(loaded.error().message, c.load_text);
            EXPECT_EQ(inflated.error().message, c.payload_text);
        }
    }
}

TEST_F(SnapshotFileTest, BytesAfterTheStreamAreIgnoredButInflatedExtraIsTrailingData) {
    Bytes appended = file;
    appended.insert(appended.end(), {1, 2, 3});
    read_back(appended);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(inflated);
    // The stream marks its own end, so neither reader looks at what follows it in the file.
    EXPECT_TRUE(*inflated == payload);

    Bytes longer = payload;
    longer.push_back(0);
    // Here the extra byte is inside the stream. load_state decodes a whole machine and finds one
    // byte left over; snapshot_payload does not interpret the bytes and returns them all.
    read_back(snapshot_bytes(longer));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(loaded.error().message, "trailing data after the machine state");
    ASSERT_TRUE(inflated);
    EXPECT_TRUE(*inflated == longer);
}

TEST_F(SnapshotFileTest, ZlibFaultsAreReportedAndWrappedWhileDecoding) {
    // A stream cut short: while decoding (wrapped), and for the payload reader.
    read_back(Bytes(file.begin(), file.begin() + ptrdiff_t(file.size() / 2)));
    ASSERT_FALSE(loaded);
    // The stream ends while the state is still being decoded, so the zlib fault arrives as a
    // Decode error with zlib's text.
    EXPECT_EQ(loaded.error().kind, IoError::Kind::Decode);
    EXPECT_EQ(loaded.error().message, "incomplete deflate stream");
    ASSERT_FALSE(inflated);
    // Without a decoding step there is nothing to wrap the fault in, and it keeps its own kind.
    EXPECT_EQ(inflated.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(inflated.error().message, "incomplete deflate stream");

    // Only the Adler-32 trailer is wrong: found by the final read, unwrapped.
    Bytes trailer = file;
    // The last four bytes are the Adler-32, so the data itself still inflates and decodes
    // completely.
    trailer.back() ^= 1;
    read_back(trailer);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, IoError::Kind::InvalidInput);
    EXPECT_EQ(loaded.error().message, "corrupt deflate stream");
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().kind, IoError::Kind::InvalidInput);

    // The trailer missing altogether.
    read_back(Bytes(file.begin(), file.end() - 4));
    ASSERT_FALSE(loaded);
    // The state decodes in full, and only the read that looks for the end of the stream runs out
    // of input.
    EXPECT_EQ(loaded.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(loaded.error().message, "incomplete deflate stream");

    // Garbage right after the header.
    Bytes garbage(file.begin(), file.begin() + 12);
    // FF FF is not a valid zlib header, so the first read fails and the fault is wrapped again.
    garbage.insert(garbage.end(), 64, 0xFF);
    read_back(garbage);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, IoError::Kind::Decode);
    EXPECT_EQ(loaded.error().message, "corrupt deflate stream");
}

TEST_F(SnapshotFileTest, AStateThatDoesNotDecodeIsADecodingFailure) {
    Bytes damaged = payload;
    damaged[cpu_record_len(*m)] = 2;
    read_back(snapshot_bytes(damaged));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, IoError::Kind::Decode);
    // Broken streams are reported with the Decode kind as well; here the error also carries the
    // decoder's own.
    ASSERT_TRUE(loaded.error().decode);
    EXPECT_NE(loaded.error().message.find("variant index 0 <= i < 2"), std::string::npos);
}

TEST_F(SnapshotFileTest, OperatingSystemErrorsPassThrough) {
    auto missing = Machine::load_state(temp_path("no-such-file.snap"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
    // The errno value must come through unchanged, so callers can tell a missing file from a
    // damaged one.
    EXPECT_EQ(missing.error().os_error, ENOENT);
    auto no_folder = m->save_state(temp_path("no-such-folder/x.snap"));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().os_error, ENOENT);
    // A device that takes no data: the failure is reported, never a success.
    if (FILE* f = std::fopen("/dev/full", "w")) {
        // The open only tests that this system has the device; without it this part is skipped.
        std::fclose(f);
        auto full = m->save_state("/dev/full");
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().kind, IoError::Kind::Os);
        // The device opens normally and refuses the data, so the error can appear as late as the
        // flush or close, and save_state has to notice it there too.
        EXPECT_EQ(full.error().os_error, ENOSPC);
    }
}

// ---- state deltas into machines

TEST(MachineDelta, RestoreChecksWhatTheRebuiltPayloadHolds) {
    Machine m = fresh(Model::Base);
    const Bytes base = payload_of(m);
    const uint32_t crc = delta::checksum(base);

    Bytes longer = base;
    longer.push_back(0);
    // The delta describes the longer payload correctly, so its checksum passes and only the
    // decoding can object.
    auto trailing = Machine::from_delta(base, delta::encode_delta_with_base_crc(base, crc, longer, "t"), "t");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().display(), "state delta is damaged: trailing data after the DSP state");

    Bytes damaged = base;
    // Again the model index, now inside a delta whose checksums are right.
    damaged[cpu_record_len(m)] = 2;
    auto bad = Machine::from_delta(base, delta::encode_delta_with_base_crc(base, crc, damaged, "t"), "t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, DeltaError::Kind::Damaged);
    EXPECT_NE(bad.error().message.find("variant index 0 <= i < 2"), std::string::npos);

    Bytes other_base = base;
    // One changed bit is enough: the delta holds the checksum of the base it was made from and
    // must not be applied to another.
    other_base[100] ^= 1;
    auto wrong = Machine::from_delta(other_base, delta::encode_delta_with_base_crc(base, crc, base, "t"), "t");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), DeltaError::wrong_base());

    // A delta between equal states is valid and gives the base back.
    auto same = Machine::from_delta(base, delta::encode_delta_with_base_crc(base, crc, base, "t"), "t");
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_TRUE(payload_of(**same) == base);

    // The checksum covers the whole payload and is judged first: whatever the
    // decoding would find, a payload that fails it fails as such.
    struct Case {
        const char* name;
        // Refers to the vectors above, which outlive the cases, and so avoids copying payloads of
        // more than 64 MiB.
        const Bytes& payload;
    };
    const Case cases[] = {{"sound", base}, {"trailing", longer}, {"damaged", damaged}};
    for (const Case& c : cases) {
        Bytes d = delta::encode_delta_with_base_crc(base, crc, c.payload, "t");
        d[28] ^= 1;  // the new payload's CRC-32
        auto r = Machine::from_delta(base, d, "t");
        ASSERT_FALSE(r) << c.name;
        // The same text in all three cases shows that the checksum is tested before decoding;
        // otherwise the second and third would report their own faults.
        EXPECT_EQ(r.error().display(), "state delta is damaged: the rebuilt state fails its checksum")
            << c.name;
    }
}

}  // namespace
}  // namespace machine
