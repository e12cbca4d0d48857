// The MIDI-out and MIDI-in requests as programs send them: opens and closes
// per handle, the records of short, long and reset requests, a sender's bytes
// that fault, the busy query, listeners' events, refused opens, and what a
// handle that goes away (close, close without cleanup, process exit) leaves.
#include <gmock/gmock.h>

#include <cstring>

#include "windows/kernel/midi_transport.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tests/midi_reference.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

// The words are copied back from the request's memory whatever the status, so a test can also
// check what a refused request left in its record.
struct Reply {
    NTSTATUS status;
    std::vector<int32_t> words;
};

class MidiRequestTest : public KernelTest {
  protected:
    // handles_ is indexed by process number, so slots 0 and 3 stay null.
    void SetUp() override {
        device_ = plug_running(1);
        ASSERT_NE(device_, nullptr);
        unit_ = *session_->unit(1);
        for (ULONG p = 1; p <= 2; p++) handles_[p] = open(p);
    }
    // Processes 3 to 5 are the ones WhatAHandleHeldGoesWithIt uses. They exit before the base
    // teardown, so handles that a failed test left open are gone by then.
    void TearDown() override {
        for (ULONG p = 1; p <= 5; p++) kernel().process(p).exit();
        KernelTest::TearDown();
    }

    HANDLE open(ULONG process) {
        winsim::OpenResult opened = kernel().process(process).open("\\\\.\\Tvkd7360001");
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        return opened.handle;
    }

    // A record of its words in the process's memory, sent and read back.
    Reply send(ULONG process, HANDLE handle, ULONG code, std::vector<int32_t> words, size_t size = 0) {
        // A size of 0 means just the words. A larger one leaves zeros after them: {0, 0, id} with
        // 1040 makes a record of 260 words, three given and 257 zero. It has to be a multiple of
        // 4, because the copy back puts bytes into bytes / 4 words.
        size_t bytes = size ? size : words.size() * 4;
        winsim::Process p = kernel().process(process);
        uint8_t* memory = p.map(bytes);
        std::memset(memory, 0, bytes);
        std::memcpy(memory, words.data(), std::min(bytes, words.size() * 4));
        Reply reply;
        // One buffer is both input and output, so a word the driver leaves alone comes back as it
        // was sent.
        reply.status =
            p.ioctl(handle, code, memory, static_cast<ULONG>(bytes), memory, static_cast<ULONG>(bytes))
                .status;
        reply.words.resize(bytes / 4);
        std::memcpy(reply.words.data(), memory, bytes);
        return reply;
    }
    Reply send(ULONG code, std::vector<int32_t> words, size_t size = 0) {
        return send(1, handles_[1], code, std::move(words), size);
    }
    // A long request carries its data address in one 32-bit word, so the mapping has to lie where
    // the cast loses no bits.
    int32_t address_of(ULONG process, const std::vector<uint8_t>& bytes) {
        uint8_t* memory = kernel().process(process).map(bytes.size());
        std::memcpy(memory, bytes.data(), bytes.size());
        return static_cast<int32_t>(reinterpret_cast<uintptr_t>(memory));
    }
    int32_t busy() { return send(TVKD_IOCTL_QUERY_BUSY, {0}).words[0]; }
    // Gives up after 2,000 steps of 1 ms without failing by itself; the packet comparison after it
    // shows what did not get out.
    void drain() {
        for (int i = 0; i < 2000 && (MidiOutQueued(&device_->MidiOut) || device_->MidiOut.Pipe.InFlight); i++)
            kernel().advance_ms(1);
    }

    DeviceContext* device_ = nullptr;
    winsim::UsbUnit unit_{nullptr};
    HANDLE handles_[4] = {};
};

TEST_F(MidiRequestTest, OutRecordsOpensAndTheBusyQuery) {
    EXPECT_EQ(busy(), 0);
    // The port takes four opens, here all from one handle; each answers 1 in word 0.
    for (int i = 0; i < 4; i++) EXPECT_EQ(send(TVKD_IOCTL_MIDI_OUT_OPEN, {0, 0, 0}).words[0], 1) << i;
    // Word 0 goes in as 7 so that the 0 coming back proves the refusal wrote it.
    Reply fifth = send(TVKD_IOCTL_MIDI_OUT_OPEN, {7, 0, 0});
    EXPECT_EQ(fifth.status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(fifth.words[0], 0);
    EXPECT_EQ(busy(), 1);
    // In units of 100 ns: 10,000 is the 1 ms timer resolution held while the port is open.
    EXPECT_EQ(kernel().timer_resolution(), 10000u);
    // A close on a handle without an open changes nothing.
    EXPECT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_OUT_CLOSE, {0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(MidiOutOpenCount(&device_->MidiOut), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(send(TVKD_IOCTL_MIDI_OUT_CLOSE, {0, 0}).status, STATUS_SUCCESS);
    // A fifth close finds nothing to release. It still succeeds, and the count must stay at 0
    // rather than go below it.
    EXPECT_EQ(send(TVKD_IOCTL_MIDI_OUT_CLOSE, {0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(MidiOutOpenCount(&device_->MidiOut), 0);
    EXPECT_EQ(busy(), 0);

    // Short, long and reset records: the state word back in [2], [3] the answer.
    Reply note = send(TVKD_IOCTL_MIDI_OUT_SHORT, {0, 0, 0, 5, 0x643C90});
    // The message word holds its bytes from the low end: 0x90, 0x3C, 0x64. The state comes back as
    // 0x90, the running status, and the 5 sent in word 3 is replaced by the answer 0.
    EXPECT_THAT(note.words, ElementsAre(0, 0, 0x90, 0, 0x643C90));
    std::vector<uint8_t> sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    int32_t data = address_of(1, sysex);
    // Word 4 is the address and word 5 the byte count. Both come back moved on by what was taken:
    // 6 bytes of 6 gives data + 6 and 0 left.
    Reply whole = send(TVKD_IOCTL_MIDI_OUT_LONG, {0, 0, 0x90, 0, data, 6});
    EXPECT_EQ(whole.words[2] & 0xFF0000FF, 0);  // no status, nothing collected (bytes 1 and 2 are free)
    EXPECT_THAT(std::vector<int32_t>(whole.words.begin() + 3, whole.words.end()),
                ElementsAre(0, data + 6, 0));
    // The state goes in as 0x90 and word 3 as 9, so both zeros afterwards come from the driver.
    Reply reset = send(TVKD_IOCTL_MIDI_OUT_RESET, {0, 0, 0x90, 9});
    EXPECT_EQ(reset.words[2], 0);
    EXPECT_EQ(reset.words[3], 0);
    drain();
    std::vector<uint32_t> sent = unit_.take_midi_out();
    // One reference can follow all three requests because each record above passes in the state
    // that the reference has reached by then, for instance 0x90 after the note.
    MidiReference reference;
    reference.short_message(0x643C90);
    reference.bytes(sysex);
    reference.reset();
    EXPECT_EQ(sent, reference.packets());
}

TEST_F(MidiRequestTest, ALongMessageWhoseBytesFaultIsRefusedUnanswered) {
    std::vector<uint8_t> bytes(300, 0x01);
    bytes[0] = 0xF0;
    // The last page of a mapping: the bytes past it fault.
    winsim::Process p = kernel().process(1);
    uint8_t* memory = p.map(bytes.size());
    std::memcpy(memory, bytes.data(), bytes.size());
    auto address = static_cast<int32_t>(reinterpret_cast<uintptr_t>(memory));
    // Address 0x1000 faults at once. The other asks for 400 bytes of a 300-byte mapping: the first
    // 256 can be read, but the next chunk runs past the end.
    for (int32_t at : {0x1000, address}) {
        SCOPED_TRACE(at);
        Reply reply = send(TVKD_IOCTL_MIDI_OUT_LONG, {0, 0, 0x90, 0, at, at == 0x1000 ? 4 : 400});
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
        // The record is unchanged even where 256 bytes had gone into the ring, so the sender
        // cannot tell from it how far the driver got.
        EXPECT_THAT(reply.words, ElementsAre(0, 0, 0x90, 0, at, at == 0x1000 ? 4 : 400));
    }
    // The first chunk of 256 was taken: 85 packets of three and the start.
    drain();
    // 256 is 85 * 3 + 1: the start byte and 255 data bytes fill 85 packets, and the one byte over
    // is not sent.
    EXPECT_EQ(unit_.take_midi_out().size(), 85u);
    // The driver keeps answering.
    EXPECT_EQ(send(TVKD_IOCTL_MIDI_OUT_SHORT, {0, 0, 0, 0, 0x643C90}).words[2], 0x90);
}

TEST_F(MidiRequestTest, ListenersThroughRequests) {
    winsim::Process p = kernel().process(1);
    HANDLE events[2] = {p.create_event(false), p.create_event(false)};
    int32_t ids[2];
    for (int i = 0; i < 2; i++) {
        // Word 3 carries the event handle. The answer puts 1 in word 0 and the new listener's id
        // in word 2, which the later requests pass back in the same place.
        Reply open = send(TVKD_IOCTL_MIDI_IN_OPEN,
                          {0, 0, 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(events[i])), 0});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        EXPECT_EQ(open.words[0], 1);
        ids[i] = open.words[2];
        EXPECT_EQ(send(TVKD_IOCTL_MIDI_IN_START, {0, 0, ids[i], 0}).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    std::vector<uint32_t> packets(300);
    // The number is spread over two data bytes of 7 bits, so the packets differ and stay valid
    // MIDI. For i = 200 that is 0x48 and 0x01, giving 0x01489009.
    for (uint32_t i = 0; i < packets.size(); i++) packets[i] = 0x00009009 | (i & 0x7F) << 16 | (i >> 7) << 24;
    unit_.queue_midi_in_packets(packets);
    kernel().advance_ms(50);
    // 1040 bytes are four header words and room for 256 packets. Of the 300 received, the first
    // read takes 256 and the second the remaining 44.
    Reply first = send(TVKD_IOCTL_MIDI_IN_READ, {0, 0, ids[0]}, 1040);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.words[3], 256);
    EXPECT_EQ(static_cast<uint32_t>(first.words[4]), packets[0]);
    EXPECT_EQ(static_cast<uint32_t>(first.words[259]), packets[255]);
    EXPECT_EQ(send(TVKD_IOCTL_MIDI_IN_READ, {0, 0, ids[0]}, 1040).words[3], 44);
    // The event is set once per packet delivered, not once per transfer or read.
    EXPECT_EQ(p.event_sets(events[0]), 300u);
    // The scan serves the other listener from its entries.
    std::vector<int32_t> scan(21, 0);
    // An entry is five words: the id is its second, the count its third, the poll flag its fourth
    // and the packet its fifth. The first entry uses words 0 to 4 and the second words 5 to 9.
    scan[1] = ids[1];
    scan[3] = 1;  // poll
    scan[6] = 99;
    scan[8] = 1;  // polls an id of no client
    Reply scanned = send(TVKD_IOCTL_MIDI_IN_SCAN, scan);
    ASSERT_EQ(scanned.status, STATUS_SUCCESS);
    EXPECT_EQ(scanned.words[2], 1);
    // The first listener has already read its 300 packets, yet this one still gets packet 0: the
    // listeners have separate queues.
    EXPECT_EQ(static_cast<uint32_t>(scanned.words[4]), packets[0]);
    EXPECT_EQ(scanned.words[7], 0);
    // Closed ids are refused on every request.
    EXPECT_EQ(send(TVKD_IOCTL_MIDI_IN_CLOSE, {0, 0, ids[0], 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(p.event_references(events[0]), 0);
    for (ULONG code : {TVKD_IOCTL_MIDI_IN_START, TVKD_IOCTL_MIDI_IN_STOP, TVKD_IOCTL_MIDI_IN_CLOSE}) {
        EXPECT_EQ(send(code, {0, 0, ids[0], 0}).status, STATUS_INVALID_HANDLE) << std::hex << code;
    }
    EXPECT_EQ(send(TVKD_IOCTL_MIDI_IN_READ, {0, 0, ids[0]}, 1040).status, STATUS_INVALID_HANDLE);
}

TEST_F(MidiRequestTest, RefusedOpensKeepNoReference) {
    winsim::Process p = kernel().process(1);
    HANDLE event = p.create_event(false);
    auto handle_word = [](HANDLE h) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(h)); };
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(send(TVKD_IOCTL_MIDI_IN_OPEN, {0, 0, 0, handle_word(event), 0}).status, STATUS_SUCCESS);
    }
    // Each open keeps its own reference on the event, even when four listeners share it.
    EXPECT_EQ(p.event_references(event), 4);
    struct Refusal {
        const char* name;
        int32_t handle;
    };
    for (Refusal r : {Refusal{"fifth client", handle_word(event)},
                      Refusal{"file handle", handle_word(handles_[1])}, Refusal{"no handle", 0x7777}}) {
        SCOPED_TRACE(r.name);
        // Word 0 goes in as 5, so the 0 that comes back was written by the refusal.
        Reply reply = send(TVKD_IOCTL_MIDI_IN_OPEN, {5, 0, 0, r.handle, 0});
        EXPECT_EQ(reply.status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(reply.words[0], 0);
    }
    EXPECT_EQ(p.event_references(event), 4);
    EXPECT_EQ(device_->MidiIn.Port.OpenCount, 4);
}

// A handle that goes away closes its listeners and releases its MIDI-out
// opens; those of another handle stay.
TEST_F(MidiRequestTest, WhatAHandleHeldGoesWithIt) {
    enum class End { Close, CloseWithoutCleanup, ProcessExit };
    for (End end : {End::Close, End::CloseWithoutCleanup, End::ProcessExit}) {
        SCOPED_TRACE(static_cast<int>(end));
        // A new process per round, 3, 4 and 5, so nothing left from one way of ending can affect
        // the next.
        ULONG id = 3 + static_cast<ULONG>(end);
        winsim::Process p = kernel().process(id);
        HANDLE mine = open(id);
        HANDLE event = p.create_event(false);
        HANDLE other = kernel().process(2).create_event(false);
        int32_t word = static_cast<int32_t>(reinterpret_cast<uintptr_t>(event));
        int32_t otherWord = static_cast<int32_t>(reinterpret_cast<uintptr_t>(other));
        // Two of each kind, so that releasing just one per handle would show up in the counts
        // below.
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(send(id, mine, TVKD_IOCTL_MIDI_IN_OPEN, {0, 0, 0, word, 0}).status, STATUS_SUCCESS);
            ASSERT_EQ(send(id, mine, TVKD_IOCTL_MIDI_OUT_OPEN, {0, 0, 0}).status, STATUS_SUCCESS);
        }
        Reply kept = send(2, handles_[2], TVKD_IOCTL_MIDI_IN_OPEN, {0, 0, 0, otherWord, 0});
        ASSERT_EQ(kept.status, STATUS_SUCCESS);
        ASSERT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_OUT_OPEN, {0, 0, 0}).status, STATUS_SUCCESS);
        EXPECT_EQ(device_->MidiIn.Port.OpenCount, 3);
        EXPECT_EQ(MidiOutOpenCount(&device_->MidiOut), 3);
        switch (end) {
            case End::Close:
                EXPECT_EQ(p.close(mine), STATUS_SUCCESS);
                break;
            case End::CloseWithoutCleanup:
                // The close arrives without the cleanup that normally comes first, and has to
                // release the same things by itself.
                EXPECT_EQ(p.close_only(mine), STATUS_SUCCESS);
                break;
            case End::ProcessExit:
                break;
        }
        // In the exit round the handle and the event are still open here; p.exit() below is what
        // ends them.
        if (end != End::ProcessExit) {
            EXPECT_EQ(p.event_references(event), 0);
            p.close(event);
        }
        p.exit();
        // Of three listeners and three MIDI-out opens, the two of each held by the ended handle
        // are gone and process 2 keeps its one.
        EXPECT_EQ(device_->MidiIn.Port.OpenCount, 1);
        EXPECT_EQ(MidiOutOpenCount(&device_->MidiOut), 1);
        // The other handle's listener still receives.
        ASSERT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_IN_START, {0, 0, kept.words[2], 0}).status,
                  STATUS_SUCCESS);
        unit_.queue_midi_in_packets({0x643C9009});
        kernel().advance_ms(2);
        EXPECT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_IN_READ, {0, 0, kept.words[2]}, 1040).words[3], 1);
        // The surviving handle gives up its own opens too, since the next round expects counts of
        // 3 starting from zero.
        ASSERT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_IN_CLOSE, {0, 0, kept.words[2], 0}).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(send(2, handles_[2], TVKD_IOCTL_MIDI_OUT_CLOSE, {0, 0}).status, STATUS_SUCCESS);
        EXPECT_EQ(kernel().process(2).event_references(other), 0);
        kernel().process(2).close(other);
        // Listeners and MIDI-out opens share one timer resolution, which has no users left once
        // both kinds are closed.
        EXPECT_EQ(device_->TimerResolution.Users, 0);
    }
}

}  // namespace
}  // namespace tvkd_test
