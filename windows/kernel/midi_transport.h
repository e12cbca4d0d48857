// The unit's USB-MIDI transports: 4-byte USB-MIDI event packets on the MIDI
// interface's two bulk pipes. The MIDI-out transport queues the packets of
// every sender in one ring and sends them in transfers of up to 8; the MIDI-in
// transport keeps one read pending and hands each received packet to the
// running listeners of its port, each with its own ring and event.
//
// Sends leave no lock held: a pump takes contexts and fills their URBs under
// the transport's lock, releases it for each IoCallDriver and takes it again
// after. One pumper at a time per transport: a completion or a request that
// finds another pumper active marks the transport and returns, and the pumper
// loops until nothing is marked, so a bus that completes inside IoCallDriver
// neither recurses nor reorders packets.
//
// A failed transfer stops its direction; while the device runs, the engine
// tick clears the error kRetryTicks ticks later and pumps again.
#pragma once

#include "windows/kernel/midi_parser.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/usb_pipe.h"

struct DeviceContext;
struct UsbEndpoint;

constexpr LONG kMidiOutRingPackets = 10240;
constexpr LONG kMidiPacketsPerTransfer = 8;
constexpr LONG kMidiInRingPackets = 2048;
constexpr LONG kMidiInReadBytes = 32;
constexpr LONG kMidiPortOpens = 4;  // per direction
constexpr LONG kMidiRetryTicks = 100;
constexpr ULONG kMidiBatchBytes = 256;  // a byte gives at most two packets

// Port n sends on cable n; every cable of a received packet reaches port 0,
// the unit's one port.
constexpr UCHAR kMidiPortCable[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr LONG kMidiCablePort[4] = {0, 1, 2, 3};

class MidiTransport {
  public:
    // The completion of one of its transfers (through the pipe's).
    virtual NTSTATUS Complete(PIRP irp, TransferContext* context) = 0;
    // Under the lock: the next transfer to send, its URB filled, or null when
    // the pump stops.
    virtual TransferContext* NextTransfer() = 0;

    LONG Error;       // 1 after a failed transfer; under the lock
    LONG ErrorTicks;  // engine ticks since the error, while the device runs
    LONG Pumping;     // a pumper is active; under the lock
    LONG PumpAgain;   // asked while it was
    KEVENT PumpDone;  // notification: set by a pumper that ends while a stop waits
    UsbEndpoint* Endpoint;
    DeviceContext* Device;
    // Its bulk contexts, from the unit's start. The pipe's completion lock is
    // the transport's lock, its stopping flag and stop event the stop's.
    MidiPipe Pipe;

    PKSPIN_LOCK Lock() { return &Pipe.CompletionLock; }

  protected:
    ~MidiTransport() = default;
};

// Per open of the MIDI-out port, the file object it was made through.
struct MidiOutPort {
    LONG OpenCount;  // 0..4
    UCHAR Cable;
    class MidiOutTransport* Transport;
    PFILE_OBJECT Owners[kMidiPortOpens];  // the first OpenCount are used
};

class MidiOutTransport final : public MidiTransport {
  public:
    NTSTATUS Complete(PIRP irp, TransferContext* context) override;
    TransferContext* NextTransfer() override;

    ULONG* RingEnd;
    ULONG* Write;
    ULONG* Read;  // Write == Read: empty; both wrap from RingEnd to Ring
    ULONG Ring[kMidiOutRingPackets];
    MidiOutPort Port;
    // A long message's packets of one batch, parsed outside the lock and put
    // into the ring under it at once (requests only, one at a time).
    ULONG Batch[2 * kMidiBatchBytes];
};

// One listener of the MIDI-in port, from non-paged pool.
struct MidiInClient {
    ULONG* RingEnd;
    ULONG* Write;
    ULONG* Read;  // Write == Read: empty; at most kMidiInRingPackets - 1 stored
    ULONG Ring[kMidiInRingPackets];
    LONG Running;        // packets are stored only while 1
    PKEVENT Event;       // referenced; set for every stored packet
    LONG Id;             // the client's id: the port's counter at its open, never 0
    MidiInClient* Next;  // in order of opening
};

static_assert(sizeof(void*) != 4 || sizeof(MidiInClient) == 8220, "a MIDI-in client has 8,220 bytes");

struct MidiInPort {
    MidiInClient* First;
    LONG OpenCount;  // 0..4
    LONG Index;
    class MidiInTransport* Transport;
    LONG NextId;                          // the last id given
    PFILE_OBJECT Owners[kMidiPortOpens];  // by slot, with the client in Clients
    MidiInClient* Clients[kMidiPortOpens];
};

class MidiInTransport final : public MidiTransport {
  public:
    NTSTATUS Complete(PIRP irp, TransferContext* context) override;
    TransferContext* NextTransfer() override;

    MidiInPort Port;
};

// Construction at the unit's start.
void InitializeMidiOutTransport(MidiOutTransport* transport, UsbEndpoint* endpoint, DeviceContext* device);
void InitializeMidiInTransport(MidiInTransport* transport, UsbEndpoint* endpoint, DeviceContext* device);

// Runs the transport's pump, without the lock held (for MIDI input: starts the
// reader). A pump already active on another thread is asked to go on.
void PumpMidiTransport(MidiTransport* transport);
void StartMidiTransport(MidiTransport* transport);
// MIDI output: pumps when no transfer is in flight.
void KickMidiOut(MidiOutTransport* transport);
// Stopping, every transfer in flight cancelled, the wait for their completions
// and for an active pumper, with the lock released; then error 0. PASSIVE_LEVEL.
void StopMidiTransport(MidiTransport* transport);
// The same for a transport whose stop has run: returns at once when nothing is
// in flight.
void CancelMidiTransfers(MidiTransport* transport);
// Sets the MIDI-out ring to empty: read and write at the first slot.
void EmptyMidiOutRing(MidiOutTransport* transport);
// The engine tick's part (DISPATCH_LEVEL): while the device runs, a transport
// in error for kMidiRetryTicks ticks is cleared and pumped again.
void TickMidiTransports(DeviceContext* device);

// Tests watch the transports through a hook: each start, stop and emptying of
// the MIDI-out ring as it is entered. Set before the driver loads (null
// removes it).
enum class MidiTransportEvent : LONG { Start, Stop, EmptyOutRing };
using MidiTransportHook = void (*)(PVOID cookie, MidiTransport* transport, MidiTransportEvent event);
void SetMidiTransportHook(MidiTransportHook hook, PVOID cookie);

// ---- The MIDI-out port (requests run one at a time per unit, PASSIVE_LEVEL)

// Packets queued in the ring.
LONG MidiOutQueued(MidiOutTransport* transport);
// More than 4 of the ring's slots free.
BOOLEAN HasRingRoom(MidiOutTransport* transport);
// Writes one packet under the lock (none when the ring is full).
void PutPacket(MidiOutTransport* transport, ULONG packet);
// A device that runs sends what the ring holds; one that does not drops it.
void FlushOrDrop(MidiOutTransport* transport);

// An open through a file object: 1, holding the timer resolution; 0 with five.
LONG OpenMidiOut(MidiOutTransport* transport, PFILE_OBJECT owner);
// Releases one open of the file object: nothing when it holds none.
void CloseMidiOut(MidiOutTransport* transport, PFILE_OBJECT owner);
// Releases every open of the file object (its cleanup).
void ReleaseMidiOutOwner(MidiOutTransport* transport, PFILE_OBJECT owner);
// Every open still held goes, with its timer resolution: at the unit's end,
// for kernel-mode senders that have no handle to close.
void CloseAllMidiOut(MidiOutTransport* transport);
LONG MidiOutOpenCount(MidiOutTransport* transport);

// The sender's state word and a short-message word: 0 taken (the state
// updated), 1 ring full (state unchanged). Packets are only queued: the caller
// ends with FlushOrDrop.
LONG MidiOutShort(MidiOutTransport* transport, ULONG* state, ULONG message);
// Parses bytes while the ring has room: the bytes taken (all of them, or fewer
// when the ring filled).
ULONG MidiOutBytes(MidiOutTransport* transport, ULONG* state, const UCHAR* bytes, ULONG count);
// The sustain and all-notes-off of every channel: 0 queued, 1 ring full
// (fewer than 33 free slots, nothing sent).
LONG MidiOutReset(MidiOutTransport* transport, ULONG* state);

// ---- The MIDI-in port

// Called by the completion with the lock held: the packet into the ring of
// every running client with more than one slot free, its event set.
void DeliverMidiIn(MidiInPort* port, ULONG packet);
// The client of an id, or null. The lock held, or in a request (the list
// changes only in requests, which are serialised).
MidiInClient* FindMidiInClient(MidiInPort* port, LONG id);

// An open with the client's referenced event (the reference becomes the
// client's on success; the caller releases it on a refusal): STATUS_SUCCESS
// with the id, else STATUS_INVALID_HANDLE (five clients, no memory).
NTSTATUS OpenMidiInClient(MidiInTransport* transport, PKEVENT event, PFILE_OBJECT owner, LONG* id);
NTSTATUS SetMidiInRunning(MidiInTransport* transport, LONG id, LONG running);
// Up to max packets, oldest first, copied under the lock.
NTSTATUS ReadMidiIn(MidiInTransport* transport, LONG id, ULONG* packets, ULONG max, ULONG* count);
// For each polled entry with count 0 and a client with a packet: one packet
// moved into it. Entries are 20 bytes (not used, id, count, poll flag and two
// bytes, packet); under the lock, in the caller's copy.
void ScanMidiIn(MidiInTransport* transport, PUCHAR entries, ULONG count);
// Unlinks and frees the client, releasing its event and its timer resolution.
NTSTATUS CloseMidiInClient(MidiInTransport* transport, LONG id);
// Closes every client opened through the file object (its cleanup).
void CloseMidiInOwner(MidiInTransport* transport, PFILE_OBJECT owner);
// Closes every client (the unit's teardown).
void CloseAllMidiInClients(MidiInTransport* transport);
