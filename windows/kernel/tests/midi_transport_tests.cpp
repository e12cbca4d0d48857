// The USB-MIDI transports: the byte parser against its table and a reference
// packetizer, the MIDI-out ring and its transfers of 8, the reader and its
// listeners, stops, refusals, completions inside IoCallDriver and the retry of
// a failed direction.
#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "windows/kernel/midi_parser.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tests/midi_reference.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps packets in the order the parser emits them, so that order is part of what the tests
// compare.
class PacketList final : public MidiPacketSink {
  public:
    void Put(unsigned int packet) override { packets.push_back(packet); }
    std::vector<uint32_t> packets;
};

// ---- The parser

struct ParseCase {
    const char* name;
    // Byte 0 is the status, bytes 1 and 2 the bytes collected so far and byte 3 how many there
    // are. 0x020101F0 is a system exclusive message holding 01 01.
    uint32_t state;
    std::vector<uint32_t> shorts;  // short-message words, or
    std::vector<uint8_t> bytes;    // long-message bytes
    // The low byte has the cable in its high nibble and the code index in its low one; up to three
    // MIDI bytes follow. 0x643C9009 is cable 0, index 9, then 90 3C 64.
    std::vector<uint32_t> packets;
    uint8_t status;  // byte 0 of the state afterwards
};

// System exclusive bytes leave in threes, and the end byte picks the last code index: 5, 6 or 7
// for one, two or three bytes. F0 7D 10 00 F7 gives 0x107DF004, then 00 F7 as 0x00F70006. A
// message cut by another status is closed with an F7 that the sender did not write, as in
// StatusInsideSysexEndsIt, where F0 01 leaves as 0xF701F007 before the note.
const ParseCase kParseCases[] = {
    {"NoteOn", 0, {0x643C90}, {}, {0x643C9009}, 0x90},
    {"RunningStatus", 0x90, {0x3E40}, {}, {0x3E409009}, 0x90},
    {"ProgramChange", 0, {0x01C0}, {}, {0x0001C00C}, 0xC0},
    {"VelocityWithBit7DropsAndClearsRunningStatus", 0x90, {0x803C90}, {}, {}, 0},
    {"RealTimeLeavesTheStateAlone", 0x90, {0xF8}, {}, {0x0000F80F}, 0x90},
    {"SongPosition", 0, {0x0201F2}, {}, {0x0201F203}, 0},
    {"TimeCodeQuarterFrame", 0, {0x35F1}, {}, {0x0035F102}, 0},
    {"TuneRequest", 0x90, {0xF6}, {}, {0x0000F605}, 0},
    {"EndOfExclusiveAloneKeepsRunningStatus", 0x90, {0xF7}, {}, {}, 0x90},
    {"SysexOfTwoDataBytesEndsWithOneLeft",
     0,
     {},
     {0xF0, 0x7D, 0x10, 0x00, 0xF7},
     {0x107DF004, 0x00F70006},
     0},
    {"SysexEndsWithTwoLeft", 0, {}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x7F7EF004, 0xF7010907}, 0},
    {"SysexEndsWithNoneLeft", 0, {}, {0xF0, 0x01, 0x02, 0xF7}, {0x0201F004, 0x0000F705}, 0},
    {"RealTimeInsideSysexGoesAtOnce",
     0,
     {},
     {0xF0, 0x01, 0xF8, 0x02, 0xF7},
     {0x0000F80F, 0x0201F004, 0x0000F705},
     0},
    {"StatusInsideSysexEndsIt", 0, {}, {0xF0, 0x01, 0x90, 0x3C, 0x40}, {0xF701F007, 0x403C9009}, 0x90},
    {"StrayDataIsIgnored", 0, {}, {0x3C, 0x40}, {}, 0},
    {"UndefinedStatusClearsRunningStatus", 0x90, {}, {0xF4, 0x3C, 0x40}, {}, 0},
    {"RunningStatusAcrossBytes", 0, {}, {0x90, 0x3C, 0x40, 0x3E, 0x41}, {0x403C9009, 0x413E9009}, 0x90},
    {"ShortDataWhileCollectingStartsANewSysex", 0x020101F0, {0x05}, {}, {0xF7010107}, 0xF0},
    {"ShortStatusEndsSysex", 0x010001F0, {0x643C90}, {}, {0x00F70106, 0x643C9009}, 0x90},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Packets) {
    const ParseCase& c = GetParam();
    MidiParserState state = MidiStateFromWord(c.state);
    PacketList sink;
    // A row fills either shorts or bytes. The other list is empty and its loop does nothing.
    for (uint32_t word : c.shorts) MidiOutShortMessage(&state, word, 0, &sink);
    for (uint8_t b : c.bytes) ParseMidiByte(&state, b, 0, &sink);
    EXPECT_THAT(sink.packets, ElementsAreArray(c.packets));
    EXPECT_EQ(state.Status, c.status);
    // Senders keep their state as a word between requests, so the count of collected bytes has to
    // survive the trip to a word and back.
    EXPECT_EQ(MidiStateFromWord(MidiStateToWord(state)).Count, state.Count);
}

INSTANTIATE_TEST_SUITE_P(Midi, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // The names become part of the test names, so they must be unique and
                             // made of letters and digits.
                             return std::string(info.param.name);
                         });

// Cable 5 with code index 9 gives the low byte 0x59; cable 15 with the real-time index F gives
// 0xFF.
TEST(ParseTest, EveryCableLandsInTheHighNibble) {
    MidiParserState state{};
    PacketList sink;
    MidiOutShortMessage(&state, 0x643C90, 5, &sink);
    ParseMidiByte(&state, 0xFE, 15, &sink);
    EXPECT_THAT(sink.packets, ElementsAre(0x643C9059u, 0x0000FEFFu));
}

// A random MIDI stream as a sender would write it: running status, system
// exclusive of every length, real-time bytes anywhere, system common,
// undefined statuses, stray data and messages cut by a status.
std::vector<uint8_t> random_stream(std::mt19937& random, size_t length) {
    std::vector<uint8_t> out;
    auto data = [&] { return static_cast<uint8_t>(random() & 0x7F); };
    while (out.size() < length) {
        // Values 4 to 8 fall to the default, so channel messages make up about five turns in nine.
        switch (random() % 9) {
            case 0: {
                // Zero to twelve data bytes, so messages end with none, one or two bytes left to
                // send.
                size_t n = random() % 13;
                out.push_back(0xF0);
                for (size_t i = 0; i < n; i++) {
                    if (random() % 6 == 0) out.push_back(static_cast<uint8_t>(0xF8 + random() % 8));
                    out.push_back(data());
                }
                // About one message in five gets no F7 and is cut by the next status, or goes on
                // collecting the data bytes that follow.
                if (random() % 5) out.push_back(0xF7);
                break;
            }
            case 1:
                out.push_back(static_cast<uint8_t>(0xF8 + random() % 8));
                break;
            case 2:
                // F1 to F6, which includes the undefined F4 and F5. The data bytes these statuses
                // call for are not added, so they may be missing.
                out.push_back(static_cast<uint8_t>(0xF1 + random() % 6));
                break;
            case 3:
                out.push_back(data());
                break;
            default: {
                uint8_t status = static_cast<uint8_t>(0x80 + (random() % 7) * 0x10 + random() % 16);
                // A third of the messages leave out their status. They use the running status if
                // there is one, and are stray data if not.
                if (random() % 3) out.push_back(status);
                out.push_back(data());
                if (random() % 4 == 0) out.push_back(static_cast<uint8_t>(0xF8 + random() % 8));
                // The second data byte is sometimes missing, so a message can stay half collected
                // until a later data byte or status arrives. A real-time byte may come before it
                // and must not disturb it.
                if (random() % 5) out.push_back(data());
            }
        }
    }
    return out;
}

// The fixed seed makes a failing round repeatable. The trace names the round, and the status check
// after each byte stops close to the first difference.
TEST(ParseTest, RandomStreamsMatchTheReference) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        MidiParserState state{};
        MidiReference reference;
        PacketList sink;
        for (uint8_t b : random_stream(random, 64)) {
            ParseMidiByte(&state, b, 0, &sink);
            reference.byte(b);
            // Short messages are mixed in on the same state, so they also arrive while a long or
            // channel message is half collected.
            if (random() % 4 == 0) {
                uint32_t word = random() & 0xFFFFFF;
                // Clears bit 7 of the second and third bytes, for example 0x803C90 becomes
                // 0x003C90. The words left as they are cover data bytes out of range.
                if (random() % 2) word = (word & ~0x808000u);  // mostly valid data bytes
                MidiOutShortMessage(&state, word, 0, &sink);
                reference.short_message(word);
            }
            ASSERT_EQ(state.Status, reference.status());
        }
        ASSERT_EQ(sink.packets, reference.packets());
    }
}

// ---- The transports on a unit

class MidiTest : public KernelTest {
  protected:
    void SetUp() override { plug(1); }

    // The first call, with one processor and no device yet, uses the session as it is. Other calls
    // start a new one, and process 1 exits first so that its handles do not reach across the
    // restart. The pointers are fetched again because the old ones belong to the previous device.
    void plug(int cpus) {
        if (cpus != 1 || session_->device(1)) {
            kernel().process(1).exit();
            restart({}, cpus);
        }
        device_ = plug_running(1);
        ASSERT_NE(device_, nullptr);
        unit_ = *session_->unit(1);
        out_ = &device_->MidiOut;
        in_ = &device_->MidiIn;
    }

    // The process goes first, so the event handles a test left open are closed before the base
    // teardown.
    void TearDown() override {
        kernel().process(1).exit();
        KernelTest::TearDown();
    }

    // Numbered packets queued in the ring as the requests put them, then sent.
    static uint32_t numbered(uint32_t k) { return 0x0000000F | (k & 0xFFFF) << 16; }
    // Packet k carries its number in the upper two bytes, for example numbered(3) is 0x0003000F,
    // so numbers repeat after 65,536. The ring's room is not checked here; callers choose counts
    // that fit. The flush comes once at the end, so the pump sees all n packets together.
    void put(uint32_t n, uint32_t first = 0) {
        for (uint32_t i = 0; i < n; i++) PutPacket(out_, numbered(first + i));
        FlushOrDrop(out_);
    }
    // The clock runs until the ring is empty and nothing is in flight.
    void drain() {
        // Both conditions are needed: the last packets leave the ring when their transfer is
        // submitted, which is before the bus has taken them.
        for (int i = 0; i < 2000 && (MidiOutQueued(out_) || out_->Pipe.InFlight); i++) kernel().advance_ms(1);
        ASSERT_EQ(MidiOutQueued(out_), 0);
        ASSERT_EQ(out_->Pipe.InFlight, 0);
    }
    // The lengths of the OUT transfers completed since the last call.
    std::vector<ULONG> out_lengths() {
        // Lengths are in packets of 4 bytes. Bit 7 of the endpoint marks the IN direction, so
        // reads are left out along with isochronous transfers.
        std::vector<ULONG> lengths;
        for (const winsim::TransferRecord& t : unit_.take_transfers()) {
            if (!t.isochronous && !(t.endpoint & 0x80)) lengths.push_back(t.length / 4);
        }
        return lengths;
    }
    // Calls the tick routine directly. The simulated clock does not move, so transfers held by the
    // bus do not complete through this.
    void tick(int n) {
        for (int i = 0; i < n; i++) TickMidiTransports(device_);
    }

    DeviceContext* device_ = nullptr;
    winsim::UsbUnit unit_{nullptr};
    MidiOutTransport* out_ = nullptr;
    MidiInTransport* in_ = nullptr;
};

// One processor may have two transfers in flight, two processors have one. A second transfer goes
// out only when it is full: with 10 packets, 8 leave and the other 2 wait for the completion. With
// 20 on one processor, two transfers of 8 leave at once; the last 4 wait for both to finish, hence
// 2, 1, 1, 0.
TEST_F(MidiTest, PacketsGatherIntoTransfersOfEightWhileThePipeIsBusy) {
    struct Case {
        int cpus;
        uint32_t packets;
        std::vector<size_t> held;    // OUT transfers the bus holds at first and after each release
        std::vector<ULONG> lengths;  // in completion order
    };
    for (const Case& c : {Case{1, 10, {1, 1, 0}, {8, 2}}, Case{1, 20, {2, 1, 1, 0}, {8, 8, 4}},
                          Case{2, 20, {1, 1, 1, 0}, {8, 8, 4}}}) {
        SCOPED_TRACE(std::to_string(c.cpus) + " processors, " + std::to_string(c.packets) + " packets");
        plug(c.cpus);
        // Forgets transfers recorded before the case, which would otherwise appear in
        // out_lengths().
        unit_.take_transfers();
        unit_.set_midi_out_stall(true);
        put(c.packets);
        std::vector<size_t> held = {unit_.midi_out_in_flight()};
        // The limit of 10 ends the loop with a wrong list rather than a hang if releases stop
        // emptying the pipe.
        while (held.back() && held.size() < 10) {
            unit_.release_midi_out(1);
            held.push_back(unit_.midi_out_in_flight());
        }
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(out_lengths(), c.lengths);
        std::vector<uint32_t> sent = unit_.take_midi_out();
        ASSERT_EQ(sent.size(), c.packets);
        for (uint32_t i = 0; i < c.packets; i++) EXPECT_EQ(sent[i], numbered(i));
        unit_.set_midi_out_stall(false);
    }
}

TEST_F(MidiTest, TheRingWrapsAndDropsWhatTheStoppedDeviceProduced) {
    unit_.set_midi_out_stall(true);
    // Round the ring a few times with a slow pipe: nothing lost or reordered.
    uint32_t total = 0;
    for (int round = 0; round < 5; round++) {
        // 4,000 packets fit the ring, and it is emptied before the next round, so wrapping is
        // tested without running out of room. The numbers go up to 19,999 and stay distinct.
        put(4000, total);
        total += 4000;
        while (MidiOutQueued(out_) || out_->Pipe.InFlight) unit_.release_midi_out(1);
    }
    std::vector<uint32_t> sent = unit_.take_midi_out();
    ASSERT_EQ(sent.size(), total);
    for (uint32_t i = 0; i < total; i++) ASSERT_EQ(sent[i], numbered(i)) << i;

    // Not running: produced, then thrown away.
    TvkdWriteUnlocked(&device_->DeviceState, kDevicePoweredDown);
    put(3);
    // The flush on a device that is not running empties the ring and puts the write position back
    // at its start. Otherwise old notes would sound once the device ran again, which the last
    // check rules out.
    EXPECT_EQ(MidiOutQueued(out_), 0);
    EXPECT_EQ(out_->Write, out_->Ring);
    TvkdWriteUnlocked(&device_->DeviceState, kDeviceRunning);
    unit_.set_midi_out_stall(false);
    kernel().advance_ms(5);
    EXPECT_TRUE(unit_.take_midi_out().empty());
}

TEST_F(MidiTest, ReceivedPacketsReachRunningListenersAsReceived) {
    winsim::Process process = kernel().process(1);
    HANDLE events[3] = {process.create_event(false), process.create_event(false),
                        process.create_event(false)};
    LONG ids[3];
    for (int i = 0; i < 3; i++) {
        // An accepted open takes over the event reference passed in, which is why the count stays
        // at 1 until the listener is closed.
        ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(events[i]), nullptr, &ids[i]),
                  STATUS_SUCCESS);
        EXPECT_EQ(ids[i], i + 1);
    }
    ASSERT_EQ(SetMidiInRunning(in_, ids[0], 1), STATUS_SUCCESS);
    ASSERT_EQ(SetMidiInRunning(in_, ids[1], 1), STATUS_SUCCESS);
    // Code index 0 and 1 are dropped; a cable of 2 reaches port 0 unchanged.
    unit_.queue_midi_in_packets({0x00000000, 0x00000001, 0x643C9029, 0x003C8008});
    unit_.queue_midi_in({0x0F, 0xF8});  // half a packet: never delivered
    kernel().advance_ms(2);
    ULONG packets[256], count = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The first two listeners get the same two packets, each in its own queue with its own
        // event. The third is open but not started and gets nothing.
        ASSERT_EQ(ReadMidiIn(in_, ids[i], packets, 256, &count), STATUS_SUCCESS);
        if (i < 2) {
            EXPECT_THAT(std::vector<ULONG>(packets, packets + count), ElementsAre(0x643C9029u, 0x003C8008u));
            EXPECT_EQ(process.event_sets(events[i]), 2u);
        } else {
            EXPECT_EQ(count, 0u);  // never started
            EXPECT_EQ(process.event_sets(events[i]), 0u);
        }
        EXPECT_EQ(process.event_references(events[i]), 1);
    }
    // A listener that never reads keeps 2,047 and loses the rest; the other
    // keeps receiving.
    ASSERT_EQ(SetMidiInRunning(in_, ids[1], 0), STATUS_SUCCESS);
    ASSERT_EQ(SetMidiInRunning(in_, ids[2], 1), STATUS_SUCCESS);
    std::vector<uint32_t> many(2100);
    for (uint32_t i = 0; i < many.size(); i++)
        many[i] = 0x00009009 | (i & 0x7F) << 16 | ((i >> 7) & 0x7F) << 24;
    unit_.queue_midi_in_packets(many);
    std::vector<ULONG> first;
    // At most 256 packets are taken per frame, which keeps this listener's queue from filling. The
    // frame limit ends the loop if packets go missing.
    for (int frame = 0; frame < 400 && first.size() < many.size(); frame++) {
        kernel().advance_ms(1);
        ASSERT_EQ(ReadMidiIn(in_, ids[0], packets, 256, &count), STATUS_SUCCESS);
        first.insert(first.end(), packets, packets + count);
    }
    EXPECT_EQ(first, std::vector<ULONG>(many.begin(), many.end()));
    std::vector<ULONG> kept;
    do {
        ASSERT_EQ(ReadMidiIn(in_, ids[2], packets, 256, &count), STATUS_SUCCESS);
        kept.insert(kept.end(), packets, packets + count);
    } while (count);
    // The earliest 2,047 are kept and the last 53 of the 2,100 are dropped: a full queue refuses
    // new packets instead of overwriting old ones.
    EXPECT_EQ(kept, std::vector<ULONG>(many.begin(), many.begin() + 2047));
    // Closed ids are refused everywhere; a fifth client is refused.
    ASSERT_EQ(CloseMidiInClient(in_, ids[1]), STATUS_SUCCESS);
    EXPECT_EQ(CloseMidiInClient(in_, ids[1]), STATUS_INVALID_HANDLE);
    EXPECT_EQ(SetMidiInRunning(in_, ids[1], 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ReadMidiIn(in_, ids[1], packets, 256, &count), STATUS_INVALID_HANDLE);
    EXPECT_EQ(process.event_references(events[1]), 0);
    LONG more[3];
    HANDLE extra = process.create_event(false);
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(extra), nullptr, &more[0]), STATUS_SUCCESS);
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(extra), nullptr, &more[1]), STATUS_SUCCESS);
    EXPECT_EQ(more[0], 4);  // never an id given before
    PKEVENT refused = process.reference_event(extra);
    EXPECT_EQ(OpenMidiInClient(in_, refused, nullptr, &more[2]), STATUS_INVALID_HANDLE);
    // A refused open leaves the reference with the caller, who has to drop it. The count of 2
    // afterwards belongs to the two accepted opens.
    ObDereferenceObject(refused);
    EXPECT_EQ(process.event_references(extra), 2);
    EXPECT_EQ(in_->Port.OpenCount, 4);
    // The teardown closes what is left.
}

TEST_F(MidiTest, ScanMovesOnePacketIntoEachPolledEntry) {
    winsim::Process process = kernel().process(1);
    HANDLE event = process.create_event(false);
    LONG a, b;
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(event), nullptr, &a), STATUS_SUCCESS);
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(event), nullptr, &b), STATUS_SUCCESS);
    SetMidiInRunning(in_, a, 1);
    SetMidiInRunning(in_, b, 1);
    unit_.queue_midi_in_packets({0x643C9009, 0x003C8008});
    kernel().advance_ms(2);
    // Laid out as the entries of a scan request, five 32-bit words with a 16-bit poll flag; the
    // size check guards this, because the array is passed as raw bytes.
    struct Entry {
        LONG unused, id, count;
        USHORT poll, pad;
        ULONG packet;
    };
    static_assert(sizeof(Entry) == 20);
    // Only the first entry can take a packet: its listener exists, it is polled and its count is
    // 0. The second still has a count of 1, the third names no client and the fourth is not
    // polled. The 7s show whether a packet field was touched.
    Entry entries[4] = {{0, a, 0, 1, 0, 0}, {0, b, 1, 1, 0, 7}, {0, 99, 0, 1, 0, 7}, {0, b, 0, 0, 0, 7}};
    ScanMidiIn(in_, reinterpret_cast<PUCHAR>(entries), 4);
    EXPECT_EQ(entries[0].count, 1);
    EXPECT_EQ(entries[0].packet, 0x643C9009u);
    for (int i = 1; i < 4; i++) EXPECT_EQ(entries[i].packet, 7u) << i;  // count 1, no client, not polled
    // Setting the count back to 0 tells the scan that the packet was used. The next scan then
    // brings the second packet.
    entries[0].count = 0;
    ScanMidiIn(in_, reinterpret_cast<PUCHAR>(entries), 4);
    EXPECT_EQ(entries[0].packet, 0x003C8008u);
    ULONG packets[4], count;
    ASSERT_EQ(ReadMidiIn(in_, b, packets, 4, &count), STATUS_SUCCESS);
    // Both packets are still there for b: an entry that is skipped takes nothing from its
    // listener's queue.
    EXPECT_EQ(count, 2u);
    CloseMidiInClient(in_, a);
    CloseMidiInClient(in_, b);
}

TEST_F(MidiTest, TheUnitsTimerRetriesAFailedReadAbout100msLater) {
    winsim::Process process = kernel().process(1);
    HANDLE event = process.create_event(false);
    LONG id;
    // The listener holds the 1 ms resolution that the timer's ticks follow.
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(event), nullptr, &id), STATUS_SUCCESS);
    SetMidiInRunning(in_, id, 1);
    unit_.fail_midi_in(1);
    unit_.queue_midi_in_packets({0x643C9009});
    // The checks at 90 ms and 120 ms lie on either side of the retry. The packet waits in the unit
    // meanwhile and is delivered afterwards.
    kernel().advance_ms(90);
    EXPECT_EQ(in_->Error, 1);
    kernel().advance_ms(30);
    EXPECT_EQ(in_->Error, 0);
    ULONG packets[4], count;
    ASSERT_EQ(ReadMidiIn(in_, id, packets, 4, &count), STATUS_SUCCESS);
    EXPECT_THAT(std::vector<ULONG>(packets, packets + count), ElementsAre(0x643C9009u));
    CloseMidiInClient(in_, id);
}

TEST_F(MidiTest, AFailedTransferStopsItsDirectionForAHundredTicks) {
    // Both pipe depths are covered: plug() starts a new session per round, with two transfers
    // possible on one processor and one on two.
    for (int cpus : {1, 2}) {
        SCOPED_TRACE(cpus);
        plug(cpus);
        StopTimer(device_);  // the ticks are the test's own
        winsim::Process process = kernel().process(1);
        HANDLE event = process.create_event(false);
        LONG id;
        ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(event), nullptr, &id), STATUS_SUCCESS);
        SetMidiInRunning(in_, id, 1);
        // One failed read: nothing delivered, the queued bytes wait.
        unit_.fail_midi_in(1);
        unit_.queue_midi_in_packets({0x643C9009});
        kernel().advance_ms(5);
        EXPECT_EQ(in_->Error, 1);
        // No read is pending after the failure: the direction stays stopped instead of submitting
        // again at once.
        EXPECT_EQ(unit_.pending(), 0u);
        // One failed OUT transfer: the rest stays queued.
        winsim::TransferFault fault;
        // Endpoint 3 OUT is the MIDI-out pipe.
        fault.endpoint = 0x03;
        unit_.fail_transfers(fault);
        put(12);
        kernel().advance_ms(5);
        EXPECT_EQ(out_->Error, 1);
        EXPECT_EQ(MidiOutQueued(out_), 4);  // the failed transfer's 8 are lost
        // One tick short of the limit nothing may be sent; the next tick clears the error in both
        // directions and starts them again.
        tick(kMidiRetryTicks - 1);
        kernel().advance_ms(5);
        EXPECT_TRUE(unit_.take_midi_out().empty());
        tick(1);
        EXPECT_EQ(in_->Error, 0);
        EXPECT_EQ(out_->Error, 0);
        drain();
        kernel().advance_ms(2);
        // Packets 0 to 7 went with the failed transfer and are not sent again. The four still in
        // the ring follow in order.
        EXPECT_THAT(unit_.take_midi_out(), ElementsAre(numbered(8), numbered(9), numbered(10), numbered(11)));
        ULONG packets[4], count;
        ASSERT_EQ(ReadMidiIn(in_, id, packets, 4, &count), STATUS_SUCCESS);
        EXPECT_THAT(std::vector<ULONG>(packets, packets + count), ElementsAre(0x643C9009u));
        // No retry while the device is not running.
        unit_.fail_midi_in(1);
        kernel().advance_ms(2);
        TvkdWriteUnlocked(&device_->DeviceState, kDevicePoweredDown);
        // Ticks while powered down do not retry, however many there are. After the device runs
        // again, 100 ticks are enough.
        tick(200);
        EXPECT_EQ(in_->Error, 1);
        TvkdWriteUnlocked(&device_->DeviceState, kDeviceRunning);
        tick(100);
        EXPECT_EQ(in_->Error, 0);
        // One read is waiting again on the MIDI-in endpoint, so the direction really restarted and
        // did not just clear its error.
        EXPECT_EQ(unit_.pending(0x84), 1u);
    }
}

TEST_F(MidiTest, ARefusedSubmissionStopsThePumpUntilItsCompletion) {
    winsim::TransferFault fault;
    fault.endpoint = 0x03;
    fault.refuse = true;
    unit_.fail_transfers(fault);
    // The first 8 packets are lost with the refused transfer. The 2 left stay queued because the
    // error already stands when the pump looks again; they go out after the retry.
    put(10);
    EXPECT_EQ(out_->Error, 1);
    EXPECT_EQ(out_->Pipe.InFlight, 0);  // its completion ran inside IoCallDriver
    EXPECT_EQ(MidiOutQueued(out_), 2);
    tick(kMidiRetryTicks);
    drain();
    EXPECT_EQ(unit_.take_midi_out().size(), 2u);
}

TEST_F(MidiTest, CompletionsInsideIoCallDriverNeitherHangNorLose) {
    // Each submission now completes before IoCallDriver returns, so the completion routine runs
    // inside the code that submitted. A pump that held its lock across the call, or submitted
    // again from the completion without limit, would hang or nest deeper with each packet.
    unit_.set_midi_sync(true);
    winsim::Process process = kernel().process(1);
    HANDLE event = process.create_event(false);
    LONG id;
    ASSERT_EQ(OpenMidiInClient(in_, process.reference_event(event), nullptr, &id), STATUS_SUCCESS);
    SetMidiInRunning(in_, id, 1);
    std::vector<uint32_t> in(40);
    for (uint32_t i = 0; i < in.size(); i++) in[i] = 0x00009009 | i << 16;
    unit_.queue_midi_in_packets(in);  // every read completes inside the next submission
    kernel().advance_ms(1);
    put(50);
    // No time passes after put(), so all 50 packets, six transfers of 8 and one of 2, have left by
    // the time the flush returns.
    EXPECT_EQ(MidiOutQueued(out_), 0);
    EXPECT_EQ(unit_.take_midi_out().size(), 50u);
    ULONG packets[256], count;
    ASSERT_EQ(ReadMidiIn(in_, id, packets, 256, &count), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(packets, packets + count), std::vector<ULONG>(in.begin(), in.end()));
    CloseMidiInClient(in_, id);
}

TEST_F(MidiTest, AStopCancelsBothTransfersInFlightAndReturnsAfterTheirCompletions) {
    unit_.set_midi_out_stall(true);
    put(20);
    // 16 packets are in the two transfers held by the bus and 4 are in the ring.
    EXPECT_EQ(out_->Pipe.InFlight, 2);
    StopMidiTransport(out_);
    // Checked without moving the clock: both completions have run by the time the stop returns, so
    // the transfers can be reused afterwards.
    EXPECT_EQ(out_->Pipe.InFlight, 0);
    // An error here would make the restarted direction wait for its retry ticks.
    EXPECT_EQ(out_->Error, 0);          // cancelled transfers record no error
    EXPECT_EQ(MidiOutQueued(out_), 4);  // the ring keeps its packets
    size_t cancelled = 0;
    for (const winsim::TransferRecord& t : unit_.take_transfers()) cancelled += t.status == STATUS_CANCELLED;
    EXPECT_EQ(cancelled, 2u);
    StopMidiTransport(in_);
    EXPECT_EQ(unit_.pending(), 0u);
    unit_.set_midi_out_stall(false);
    StartMidiTransport(out_);
    StartMidiTransport(in_);
    drain();
    // Only the 4 packets left in the ring are sent after the restart. The 16 in the cancelled
    // transfers are gone.
    EXPECT_EQ(unit_.take_midi_out().size(), 4u);
}

TEST_F(MidiTest, StopWhileTheOtherProcessorPumps) {
    plug(2);
    std::atomic<bool> done{false};
    // The sender puts a packet only when there is room, as PutPacket does not report a full ring.
    // Its loop is limited, so the thread ends even without the flag.
    std::thread sender([&] {
        for (int i = 0; i < 300 && !done; i++) {
            if (HasRingRoom(out_)) {
                PutPacket(out_, 0x0000F80F);
                FlushOrDrop(out_);
            }
        }
    });
    for (int i = 0; i < 20; i++) {
        kernel().advance_ms(1);
        // The stop returns (the sender may pump again at once after it, so
        // what is in flight then is not the stop's).
        StopMidiTransport(out_);
        StartMidiTransport(out_);
    }
    done = true;
    // The join comes before drain(), because an empty ring means nothing while the other thread
    // may still add to it. It also ends the thread's use of out_ before the teardown.
    sender.join();
    drain();
}

TEST_F(MidiTest, OpensOfTheOutPortPerFileObject) {
    // Made-up, distinct pointers stand for the file objects that own the opens.
    auto owner = [](uintptr_t n) { return reinterpret_cast<PFILE_OBJECT>(n * 64); };
    ULONG before = kernel().timer_resolution();
    // i % 2 + 1 gives the owners 2, 1, 2, 1, so owners 1 and 2 hold two opens each and the port is
    // full.
    for (uintptr_t i = 1; i <= 4; i++) EXPECT_EQ(OpenMidiOut(out_, owner(i % 2 + 1)), 1);
    EXPECT_EQ(OpenMidiOut(out_, owner(3)), 0);
    EXPECT_EQ(MidiOutOpenCount(out_), 4);
    EXPECT_EQ(kernel().timer_resolution(), 10000u);
    CloseMidiOut(out_, owner(3));  // holds none: nothing changes
    EXPECT_EQ(MidiOutOpenCount(out_), 4);
    // A close gives back one open of the owner, 4 to 3, while ReleaseMidiOutOwner gives back all
    // it holds: owner 2's two, leaving 1.
    CloseMidiOut(out_, owner(1));
    EXPECT_EQ(MidiOutOpenCount(out_), 3);
    ReleaseMidiOutOwner(out_, owner(2));
    EXPECT_EQ(MidiOutOpenCount(out_), 1);
    ReleaseMidiOutOwner(out_, owner(1));
    EXPECT_EQ(MidiOutOpenCount(out_), 0);
    // Closing with nothing open must not take the count below 0 or release the timer resolution
    // twice.
    CloseMidiOut(out_, owner(1));
    EXPECT_EQ(MidiOutOpenCount(out_), 0);
    EXPECT_EQ(kernel().timer_resolution(), before);
}

// A kernel-mode sender has no handle whose cleanup closes its opens: what it
// still holds at the unit's end goes with the unit, resolution included.
TEST_F(MidiTest, OpensStillHeldAtTheUnitsEndGoWithIt) {
    ULONG before = kernel().timer_resolution();
    HANDLE handle = kernel().process(1).create_event(false);
    PKEVENT event = kernel().process(1).reference_event(handle);
    LONG id = 0;
    // A null owner stands for a sender without a file object; both opens count.
    ASSERT_EQ(OpenMidiOut(out_, nullptr), 1);
    ASSERT_EQ(OpenMidiOut(out_, nullptr), 1);
    ASSERT_EQ(OpenMidiInClient(in_, event, nullptr, &id), STATUS_SUCCESS);
    EXPECT_EQ(kernel().timer_resolution(), 10000u);
    EXPECT_EQ(unit_.unplug(), STATUS_SUCCESS);
    // The device context ends with the unit, so the pointer is cleared. The checks below use the
    // kernel and the process instead.
    device_ = nullptr;
    EXPECT_EQ(kernel().timer_resolution(), before);
    EXPECT_EQ(kernel().process(1).event_references(handle), 0);
}

// Up to four senders, each with its own state word, split into short, long
// and reset requests through a stalled and a free pipe: the bus gets the
// reference's packets.
TEST_F(MidiTest, SendersWithTheirOwnStateMatchTheReference) {
    std::mt19937 random(11);
    for (bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "stalled" : "free");
        unit_.set_midi_out_stall(stalled);
        MidiReference all;
        std::vector<MidiReference> senders(4);
        ULONG states[4] = {};
        std::vector<uint32_t> expected;
        for (int request = 0; request < 400; request++) {
            int s = static_cast<int>(random() % 4);
            // Remembers how many packets this sender's reference had, so that just the new ones
            // are added to expected. The bus order is the order of the requests, not sender by
            // sender.
            size_t before = senders[s].packets().size();
            int kind = static_cast<int>(random() % 10);
            // One request in ten is a reset, three are short messages and six are long ones.
            if (kind == 0) {
                ASSERT_EQ(MidiOutReset(out_, &states[s]), 0);
                senders[s].reset();
            } else if (kind < 4) {
                uint32_t word = random() & 0xFFFFFF;
                if (random() % 3) word &= ~0x808000u;
                ASSERT_EQ(MidiOutShort(out_, &states[s], word), 0);
                senders[s].short_message(word);
            } else {
                std::vector<uint8_t> bytes = random_stream(random, random() % 40);
                // The return value is the number of bytes taken. The ring has room for everything
                // here, so a smaller number would mean lost input.
                ASSERT_EQ(MidiOutBytes(out_, &states[s], bytes.data(), static_cast<ULONG>(bytes.size())),
                          bytes.size());
                senders[s].bytes(bytes);
            }
            FlushOrDrop(out_);
            // Only the status byte is compared, because the collected bytes in the word may hold
            // leftovers that no longer count.
            ASSERT_EQ(states[s] & 0xFF, senders[s].status());
            expected.insert(expected.end(),
                            senders[s].packets().begin() + static_cast<std::ptrdiff_t>(before),
                            senders[s].packets().end());
            // Releasing now and then lets the ring build up while transfers still complete between
            // requests.
            if (stalled && random() % 3 == 0) unit_.release_midi_out(1);
        }
        unit_.set_midi_out_stall(false);
        drain();
        EXPECT_EQ(unit_.take_midi_out(), expected);
    }
}

TEST_F(MidiTest, AFullRingRefusesWhatItCannotTake) {
    unit_.set_midi_out_stall(true);
    // Fill to 10,210 queued (two transfers of 8 are held by the bus).
    put(10210 + 16);
    ASSERT_EQ(MidiOutQueued(out_), 10210);
    ULONG state = 0x90;
    // A refused reset queues nothing and leaves the sender's state alone, so the sender can simply
    // try again.
    EXPECT_EQ(MidiOutReset(out_, &state), 1);  // 30 free
    EXPECT_EQ(state, 0x90u);
    // Put without a flush, so the ring grows by exactly 25.
    for (int i = 0; i < 25; i++) PutPacket(out_, 0x0000F80F);
    ASSERT_EQ(MidiOutQueued(out_), 10235);  // 5 free: still room
    EXPECT_EQ(MidiOutShort(out_, &state, 0x643C90), 0);
    EXPECT_EQ(MidiOutQueued(out_), 10236);  // 4 free: full
    // The short message is refused before its bytes are parsed, so the state is still 0x90.
    EXPECT_EQ(MidiOutShort(out_, &state, 0x643C90), 1);
    EXPECT_EQ(state, 0x90u);
    // A long message stops part-way and continues once there is room.
    unit_.release_midi_out(1);  // 8 more go out
    ASSERT_EQ(MidiOutQueued(out_), 10228);
    // 42 bytes with the start and the end, which is 14 packets of three. There is room for 8
    // before the ring counts as full at 10,236.
    std::vector<uint8_t> sysex = {0xF0};
    for (int i = 0; i < 40; i++) sysex.push_back(static_cast<uint8_t>(i));
    sysex.push_back(0xF7);
    ULONG taken = MidiOutBytes(out_, &state, sysex.data(), static_cast<ULONG>(sysex.size()));
    EXPECT_LT(taken, sysex.size());
    EXPECT_EQ(MidiOutQueued(out_), 10236);
    EXPECT_EQ(MidiOutBytes(out_, &state, sysex.data() + taken, 1), 0u);  // a continuation into a full ring
    EXPECT_EQ(state & 0xFF, 0xF0u);
    // The state word holds the unfinished message between calls, so each call carries on at
    // sysex.data() + taken. Each release makes room for up to 8 more packets.
    while (taken < sysex.size()) {
        unit_.release_midi_out(1);
        taken += MidiOutBytes(out_, &state, sysex.data() + taken, static_cast<ULONG>(sysex.size() - taken));
    }
    EXPECT_EQ(state & 0xFF, 0u);
    unit_.set_midi_out_stall(false);
    drain();
    std::vector<uint32_t> sent = unit_.take_midi_out();
    MidiReference reference;
    reference.short_message(0x643C90);
    reference.bytes(sysex);
    ASSERT_GE(sent.size(), reference.packets().size());
    // Filler packets come first, so only the end is compared: the accepted note and the 14 packets
    // of the long message, with no gap where it was interrupted.
    EXPECT_EQ(std::vector<uint32_t>(sent.end() - static_cast<std::ptrdiff_t>(reference.packets().size()),
                                    sent.end()),
              reference.packets());
    // With an empty ring a reset queues 32 packets, channel 0's sustain first.
    state = 0x000001F0;
    unit_.take_transfers();
    ASSERT_EQ(MidiOutReset(out_, &state), 0);
    EXPECT_EQ(state & 0xFF, 0u);
    FlushOrDrop(out_);
    drain();
    sent = unit_.take_midi_out();
    ASSERT_EQ(sent.size(), 32u);
    // Controller 0x40 (sustain) is set to 0, then controller 0x7B (all notes off) is sent, on
    // channel 0 and so on up to channel 15: two packets for each of 16 channels make 32.
    EXPECT_EQ(sent[0], 0x0040B00Bu);
    EXPECT_EQ(sent[1], 0x007BB00Bu);
    EXPECT_EQ(sent[31], 0x007BBF0Bu);
}

}  // namespace
}  // namespace tvkd_test
