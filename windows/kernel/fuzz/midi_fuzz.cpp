// The USB-MIDI transports under what senders and the unit may do: MIDI-out
// requests from four senders (short words, long-message bytes, resets, and in
// the unchecked form state words of any value) through a stalled, released and
// free OUT pipe, and bytes the unit sends between listeners' opens, starts,
// stops, reads and closes, failing reads, stops of the reader and the engine
// tick's retries. Checked: the packets on the bus are the reference
// packetizer's for the requests taken; no listener's ring holds more than
// 2,047; no code index 0 or 1 reaches a listener; each listener gets the
// unit's packets in their order; nothing is left after the unplug.
#include <array>
#include <optional>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/tests/midi_reference.h"
#include "windows/sim/usb/bus.h"

namespace {

using tvkd_fuzz::check;

constexpr size_t kMaxOperations = 256;
constexpr int kSenders = 4;

struct Listener {
    LONG id = 0;
    size_t next = 0;  // its next packet is at or after this index of the unit's packets
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    uint8_t flags = input.byte();
    bool checked = (flags & 1) == 0;
    tvkd_sim::Session session((flags & 2) ? 2 : 1);
    winsim::UsbUnit unit = session.plug();
    check(NT_SUCCESS(unit.plug_status()), "the default unit does not start");
    DeviceContext* device = session.device(unit.number());
    MidiOutTransport* out = &device->MidiOut;
    MidiInTransport* in = &device->MidiIn;
    winsim::Kernel& kernel = session.kernel();
    winsim::Process process = kernel.process(1);
    HANDLE event = process.create_event(false);

    std::array<ULONG, kSenders> states{};
    std::vector<tvkd_test::MidiReference> senders(kSenders);
    std::vector<uint32_t> expected;
    std::vector<uint32_t> stream;  // the unit's packets that listeners may get, in order
    std::vector<Listener> listeners;
    auto took = [&](int s, size_t before) {
        const std::vector<uint32_t>& p = senders[s].packets();
        expected.insert(expected.end(), p.begin() + static_cast<std::ptrdiff_t>(before), p.end());
    };
    auto read = [&](Listener& listener) {
        ULONG packets[256], count = 0;
        check(ReadMidiIn(in, listener.id, packets, 256, &count) == STATUS_SUCCESS,
              "a listener's read failed");
        check(count <= kMidiInRingPackets - 1, "a ring held more than 2,047 packets");
        for (ULONG i = 0; i < count; ++i) {
            check((packets[i] & 0x0F) > 1, "a packet of code index 0 or 1 was delivered");
            while (listener.next < stream.size() && stream[listener.next] != packets[i]) ++listener.next;
            check(listener.next < stream.size(), "a listener got a packet out of order or never sent");
            ++listener.next;
        }
    };

    for (size_t n = 0; n < kMaxOperations && !input.empty(); ++n) {
        uint8_t op = input.byte();
        int s = (op >> 4) % kSenders;
        switch (op % 14) {
            case 0: {
                uint32_t word = input.word();
                size_t before = senders[s].packets().size();
                if (MidiOutShort(out, &states[s], word) == 0) {
                    senders[s].short_message(word);
                    took(s, before);
                }
                FlushOrDrop(out);
                break;
            }
            case 1: {
                std::string_view bytes = input.bytes(input.byte() % 64);
                size_t before = senders[s].packets().size();
                ULONG taken = MidiOutBytes(out, &states[s], reinterpret_cast<const UCHAR*>(bytes.data()),
                                           static_cast<ULONG>(bytes.size()));
                check(taken <= bytes.size(), "more bytes taken than given");
                senders[s].bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + taken));
                took(s, before);
                FlushOrDrop(out);
                break;
            }
            case 2: {
                size_t before = senders[s].packets().size();
                if (MidiOutReset(out, &states[s]) == 0) {
                    senders[s].reset();
                    took(s, before);
                }
                FlushOrDrop(out);
                break;
            }
            case 3:
                if (!checked) states[s] = input.word();
                break;
            case 4:
                unit.set_midi_out_stall((op & 0x10) != 0);
                break;
            case 5:
                unit.release_midi_out(1 + input.byte() % 4);
                break;
            case 6:
                kernel.advance_ms(1 + input.byte() % 8);
                break;
            case 7: {
                // Whole packets, so the reads stay on packet boundaries.
                std::vector<uint32_t> packets(input.byte() % 24);
                for (uint32_t& packet : packets) {
                    packet = input.word();
                    if ((packet & 0x0F) > 1) stream.push_back(packet);
                }
                unit.queue_midi_in_packets(packets);
                break;
            }
            case 8:
                if (listeners.size() < 4) {
                    Listener listener;
                    PKEVENT object = process.reference_event(event);
                    check(OpenMidiInClient(in, object, nullptr, &listener.id) == STATUS_SUCCESS,
                          "a listener's open was refused");
                    listeners.push_back(listener);
                } else {
                    PKEVENT object = process.reference_event(event);
                    LONG id = 0;
                    check(OpenMidiInClient(in, object, nullptr, &id) == STATUS_INVALID_HANDLE,
                          "a fifth listener was opened");
                    ObDereferenceObject(object);
                }
                break;
            case 9:
                if (!listeners.empty()) {
                    Listener& listener = listeners[s % listeners.size()];
                    check(SetMidiInRunning(in, listener.id, (op & 0x10) != 0) == STATUS_SUCCESS,
                          "a listener's start or stop failed");
                }
                break;
            case 10:
                if (!listeners.empty()) read(listeners[s % listeners.size()]);
                break;
            case 11:
                if (!listeners.empty()) {
                    size_t at = s % listeners.size();
                    LONG id = listeners[at].id;
                    check(CloseMidiInClient(in, id) == STATUS_SUCCESS, "a listener's close failed");
                    check(CloseMidiInClient(in, id) == STATUS_INVALID_HANDLE, "a closed id was taken");
                    listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 12:
                StopMidiTransport(in);
                StartMidiTransport(in);
                if (!checked) {
                    StopMidiTransport(out);
                    StartMidiTransport(out);
                }
                break;
            default:
                if (op & 0x10) {
                    unit.fail_midi_in(1 + input.byte() % 3);
                } else {
                    for (int i = 0; i < kMidiRetryTicks; ++i) TickMidiTransports(device);
                }
                break;
        }
    }

    // The OUT pipe free and the errors retried: everything queued goes out.
    unit.set_midi_out_stall(false);
    for (int i = 0; i < 4000 && (MidiOutQueued(out) || out->Pipe.InFlight || out->Error); ++i) {
        kernel.advance_ms(1);
        if (i % 50 == 0) {
            for (int t = 0; t < kMidiRetryTicks; ++t) TickMidiTransports(device);
        }
    }
    if (checked) {
        check(unit.take_midi_out() == expected, "the packets on the bus differ from the reference's");
    }
    for (Listener& listener : listeners) read(listener);
    process.exit();
    tvkd_fuzz::finish(session);
    return 0;
}
