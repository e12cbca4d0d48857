// The unit's ASIO client: four taps between the engine and the sample memory
// the ASIO host shares with the kernel (two regions of 2N samples in, two
// out), a position in that 2N-frame buffer and the half it is in. Up to four
// units' clients meet in the driver's UnitSyncGroup: they start together on
// the USB frame clock, and the group's buffer-switch event is set once per
// half, when the last running unit has crossed into it.
//
// States: 0 no stream; 1 attached, waiting for the group to be armed; 2
// re-aligning after a failed transfer; 3 ready, waiting for every unit or
// for the group's start; 4 running.
//
// Lock order: the engine's data lock, the group lock, then a client's half
// lock or the group-half lock.
#pragma once

#include "windows/kernel/client_stream.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/sample_codec.h"

struct DeviceContext;
struct SettingsLink;
struct UnitSyncGroup;
class StreamingEngine;
class AsioClientStream;

constexpr LONG kAsioIdle = 0;
constexpr LONG kAsioAttached = 1;
constexpr LONG kAsioRealign = 2;
constexpr LONG kAsioReady = 3;
constexpr LONG kAsioRunning = 4;

// Tap order, which is also the order of the regions in the shared memory.
constexpr LONG kAsioInput0 = 0;
constexpr LONG kAsioInput1 = 1;
constexpr LONG kAsioOutput0 = 2;
constexpr LONG kAsioOutput1 = 3;
constexpr LONG kAsioTaps = 4;

class AsioTap final : public RingTap {
  public:
    // Capture (input taps): the frames' samples into the region at current.
    void Write(const UCHAR* source, LONG frames, LONG stride) override;
    // Playback (output taps): the region's samples at current; 0 when the
    // client does not run.
    LONG Read(LONG* accumulator, LONG frames) override;
    void Add(LONG* accumulator, LONG frames) override;
    // Primary tap: the client's cycle start (alignment, then every tap's
    // current and active).
    void CycleStart() override;
    // Primary tap: the client's position moves on; the group may switch.
    void Advance(LONG frames) override;

    AsioClientStream* Client() const;

    PUCHAR Current;
    PUCHAR Start;  // null: no region
    PUCHAR End;
    LONG Width;   // bytes per sample: 4 or 2
    LONG Active;  // the client runs: the tap reads or writes
};

class AsioClientStream final : public ClientStream {
  public:
    // The client as the engine builds it: state 0, no memory, no events, its
    // input taps on input channels 0 and 1, its output taps on output
    // channels 0 and 1, the group's pointers.
    void Initialize(StreamingEngine* engine, SettingsLink* config, UnitSyncGroup* group, LONG unitIndex);

    // The transfer cycle's, under the engine's data lock.
    void CycleStart();
    void Advance(LONG frames);
    // The engine's hook for a failed or cancelled transfer (DISPATCH_LEVEL or
    // below, no lock of the engine's held): a running or ready client goes
    // back to re-alignment, and the others may switch without it.
    void TransferError();

    // The shared memory's four regions of 2N samples of width bytes from
    // base (null: none, N 0), with the codec of the width. The caller holds
    // the engine's data lock.
    void SetRegions(PUCHAR base, LONG halfLength, LONG width);

    AsioTap Taps[kAsioTaps];
    SettingsLink* Config;
    StreamingEngine* Engine;
    LONG Half;        // 0 or 1, the half the position is in
    LONG SwitchTime;  // interrupt time in ms at which the current half began
    KSPIN_LOCK HalfLock;
    LONG HalfLength;    // N
    LONG BufferLength;  // 2N; 0: no memory, and the cycle leaves the client alone
    LONG Position;      // 0 .. 2N - 1
    LONG FramesPerMillisecond;
    LONG TapCount;
    // The pending shared-buffer request (its IRP, null when none), the
    // referenced unit event and the unit's index.
    PIRP MapRequest;
    PKEVENT UnitEvent;
    LONG UnitEventToken;
    LONG UnitIndex;
    UnitSyncGroup* Group;
    PKSPIN_LOCK GroupLock;
    LONG FrameTime;  // the cycle's USB start frame minus the frame-clock offset
    LONG CyclePosition;
    LONG FrameClockOffset;  // under the group lock
    LONG State;             // written under the group lock; read by the cycle with TvkdReadUnlocked
    const SampleCodec* Codec;
    // The handles through which the unit event came and the client was
    // started: their cleanup forgets and stops what they left.
    PFILE_OBJECT EventOwner;
    PFILE_OBJECT StartOwner;

  private:
    // State 2's and the late join's rule: the position into 0 .. 2N - 1 and
    // the half it lands in, with a new switch time when the half changed
    // (always for a re-alignment).
    void PlacePosition(LONGLONG position, BOOLEAN newSwitchTime);
};

inline AsioClientStream* AsioTap::Client() const { return static_cast<AsioClientStream*>(Owner); }

// The group step of a half change (the group lock held): when every running
// client is in the given half and the group is not, the group takes it with
// the switch time and the buffer-switch event is set.
void GroupSwitch(UnitSyncGroup* group, LONG half, LONG switchTime);

// RELEASE_BUFFER: the client out of the cycle as a stop of the unit leaves
// it, its memory forgotten, the pending shared-buffer request completed with
// STATUS_SUCCESS. PASSIVE_LEVEL, under the unit's control event.
void ReleaseAsioClient(DeviceContext* device);
// The unit's teardown: the unit event set, the client released (the group's
// buffer-switch event forgotten when no unit is left in the group).
void TeardownAsioClient(DeviceContext* device);
// The end of a handle: what it started, mapped or referenced through the
// client and the group ends with it (under the unit's control event).
void EndAsioRequests(DeviceContext* device, PFILE_OBJECT file);
