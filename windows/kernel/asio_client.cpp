/*
 * Moves samples between the engine's transfers and the ring buffer shared with the ASIO host, and
 * keeps several units in step. In a cycle, CycleStart settles the client's state under the group
 * lock and points the taps at the current position. The taps then copy through the codec, and
 * Advance moves the position on. When that crosses into the other half, GroupSwitch checks whether
 * all running clients are there and signals the host. Initialize must come first, and SetRegions
 * must supply memory before a client can run.
 */
#include "windows/kernel/asio_client.h"

#include "windows/kernel/play_clock.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/sync_group.h"

namespace {

LONG NowMs() { return static_cast<LONG>(InterruptTimeMs()); }

AsioClientStream* SlotClient(UnitSyncGroup* group, LONG slot) {
    return static_cast<AsioClientStream*>(group->Clients[slot]);
}

// Half and switch time are read under one lock, so the pair belongs to the same change.
LONG HalfOf(AsioClientStream* client, LONG* switchTime = nullptr) {
    SpinLockGuard lock(&client->HalfLock);
    if (switchTime) {
        *switchTime = client->SwitchTime;
    }
    return client->Half;
}

// Frame numbers wrap at 32 bits: their differences are taken modulo 2^32.
LONG FrameDifference(LONG a, LONG b) { return static_cast<LONG>(static_cast<ULONG>(a) - static_cast<ULONG>(b)); }

// The state is written under the group lock and read by the cycle without it.
void SetState(AsioClientStream* client, LONG state) { TvkdWriteUnlocked(&client->State, state); }

}  // namespace

// ---- The taps ---------------------------------------------------------------

void AsioTap::Write(const UCHAR* source, LONG frames, LONG stride) {
    if (Active) {
        Current = WriteRing(Client()->Codec, source, frames, stride, Current, Start, End,
                            static_cast<ULONG>(Width));
    }
}

LONG AsioTap::Read(LONG* accumulator, LONG frames) {
    if (!Active) {
        return 0;
    }
    Current = ReadRing(Client()->Codec, accumulator, frames, Current, Start, End, static_cast<ULONG>(Width));
    return 1;
}

void AsioTap::Add(LONG* accumulator, LONG frames) {
    if (Active) {
        Current = AddRing(Client()->Codec, accumulator, frames, Current, Start, End, static_cast<ULONG>(Width));
    }
}

void AsioTap::CycleStart() {
    if (Primary) {
        Client()->CycleStart();
    }
}

void AsioTap::Advance(LONG frames) {
    if (Primary) {
        Client()->Advance(frames);
    }
}

// ---- The client -------------------------------------------------------------

void AsioClientStream::Initialize(StreamingEngine* engine, SettingsLink* config, UnitSyncGroup* group,
                                  LONG unitIndex) {
    Attachment.Clear();
    for (LONG k = 0; k < kAsioTaps; ++k) {
        AsioTap& tap = Taps[k];
        tap.Next = nullptr;
        tap.Owner = this;
        // One tap alone drives the client. If all four forwarded CycleStart and Advance, the
        // position would move four times per transfer.
        tap.Primary = k == kAsioInput0;
        tap.Current = tap.Start = tap.End = nullptr;
        tap.Width = 4;
        tap.Active = 0;
    }
    Attachment.Input[0] = &Taps[kAsioInput0];
    Attachment.Input[1] = &Taps[kAsioInput1];
    Attachment.Output[0] = &Taps[kAsioOutput0];
    Attachment.Output[1] = &Taps[kAsioOutput1];
    Config = config;
    Engine = engine;
    Half = 0;
    SwitchTime = 0;
    KeInitializeSpinLock(&HalfLock);
    HalfLength = 0;
    BufferLength = 0;
    Position = 0;
    FramesPerMillisecond = 0;
    TapCount = kAsioTaps;
    MapRequest = nullptr;
    UnitEvent = nullptr;
    UnitEventToken = 0;
    UnitIndex = unitIndex;
    Group = group;
    GroupLock = group ? &group->Lock : nullptr;
    FrameTime = 0;
    CyclePosition = 0;
    FrameClockOffset = 0;
    State = kAsioIdle;
    Codec = CodecForWidth(4);
    EventOwner = nullptr;
    StartOwner = nullptr;
}

// The regions lie back to back in tap order. With a half of 256 frames and 4-byte samples, each
// region is 2 * 256 * 4 = 2048 bytes, and the taps start at offsets 0, 2048, 4096 and 6144. The
// taps stay inactive until the next CycleStart.
void AsioClientStream::SetRegions(PUCHAR base, LONG halfLength, LONG width) {
    if (!base || halfLength <= 0) {
        base = nullptr;
        halfLength = 0;
    }
    HalfLength = halfLength;
    BufferLength = 2 * halfLength;
    Codec = CodecForWidth(width);
    SIZE_T region = static_cast<SIZE_T>(BufferLength) * static_cast<SIZE_T>(width);
    for (LONG k = 0; k < kAsioTaps; ++k) {
        AsioTap& tap = Taps[k];
        tap.Width = width;
        tap.Start = base ? base + k * region : nullptr;
        tap.End = base ? tap.Start + region : nullptr;
        tap.Current = tap.Start;
        tap.Active = 0;
    }
}

void AsioClientStream::PlacePosition(LONGLONG position, BOOLEAN newSwitchTime) {
    LONGLONG length = BufferLength;
    // The remainder of a negative number is negative in C++, hence the second step: with a length
    // of 512, -10 becomes 502. The length must not be 0, which CycleStart checks before it calls
    // here.
    Position = static_cast<LONG>((position % length + length) % length);
    LONG half = Position >= HalfLength ? 1 : 0;
    SpinLockGuard lock(&HalfLock);
    if (newSwitchTime || half != Half) {
        Half = half;
        SwitchTime = NowMs();
    }
}

void AsioClientStream::CycleStart() {
    LONG state = kAsioIdle;
    if (Group && BufferLength > 0) {
        SpinLockGuard lock(GroupLock);
        // Subtracting the offset puts the units' frame numbers on a common scale, so they can be
        // compared across the group.
        FrameTime = FrameDifference(Engine->CurrentStartFrame, FrameClockOffset);
        state = State;
        if (state == kAsioRunning) {
            CyclePosition = Position;
        } else if (state == kAsioRealign) {
            for (LONG slot = 0; slot < kMaxUnits; ++slot) {
                AsioClientStream* other = SlotClient(Group, slot);
                if (other && other != this && other->State == kAsioRunning) {
                    // CyclePosition and FrameTime were stored together at the other client's cycle
                    // start, whereas its Position moves in Advance without the group lock. At 48
                    // frames per millisecond, a client at 100 in frame 1000 puts this one at 100 +
                    // 3 * 48 = 244 in frame 1003. With no other client running, the old position
                    // is kept.
                    PlacePosition(other->CyclePosition +
                                      static_cast<LONGLONG>(FrameDifference(FrameTime, other->FrameTime)) * FramesPerMillisecond,
                                  TRUE);
                    break;
                }
            }
            state = kAsioRunning;
            SetState(this, state);
            CyclePosition = Position;
        } else if (state == kAsioAttached || state == kAsioReady) {
            // An armed client becomes ready and goes straight on to the start test below, within
            // the same cycle.
            if (state == kAsioAttached && Group->Armed) {
                state = kAsioReady;
                SetState(this, state);
            }
            if (state == kAsioReady) {
                if (Group->Started) {
                    LONG elapsed = FrameDifference(FrameTime, Group->StartFrameTime);
                    // A negative difference means that the group's start frame still lies ahead of
                    // this unit, which stays ready and tries again next cycle.
                    if (elapsed >= 0) {
                        state = kAsioRunning;
                        SetState(this, state);
                        // A late join lands where the others stand, also
                        // when that is many buffers on.
                        PlacePosition(Position + static_cast<LONGLONG>(elapsed) * FramesPerMillisecond, FALSE);
                    }
                } else {
                    BOOLEAN ready = TRUE;
                    for (LONG slot = 0; slot < kMaxUnits; ++slot) {
                        AsioClientStream* other = SlotClient(Group, slot);
                        // Any state below ready holds the start back, re-alignment included; empty
                        // slots do not count. The client that finds all others ready fixes the
                        // start frame, and the rest join from it in their own cycles.
                        if (other && other != this && other->State < kAsioReady) {
                            ready = FALSE;
                        }
                    }
                    if (ready) {
                        Group->Started = 1;
                        Group->StartFrameTime = FrameTime;
                        state = kAsioRunning;
                        SetState(this, state);
                    }
                }
                CyclePosition = Position;
            }
        }
    }
    LONG active = state == kAsioRunning && Codec ? 1 : 0;
    for (AsioTap& tap : Taps) {
        // Current is derived afresh from Position each cycle, so all four taps begin at the same
        // frame wherever their last copies ended.
        tap.Current = tap.Start ? tap.Start + static_cast<SIZE_T>(Position) * static_cast<SIZE_T>(tap.Width)
                                : nullptr;
        tap.Active = active && tap.Start ? 1 : 0;
    }
}

void AsioClientStream::Advance(LONG frames) {
    if (!Group || BufferLength <= 0 || TvkdReadUnlocked(&State) != kAsioRunning) {
        return;
    }
    Position = static_cast<LONG>((static_cast<LONGLONG>(Position) + frames) % BufferLength);
    LONG half = Position >= HalfLength ? 1 : 0;
    LONG switchTime;
    {
        SpinLockGuard lock(&HalfLock);
        if (half == Half) {
            return;
        }
        // The switch time is dated back to the moment of crossing. With halves of 256 frames,
        // position 304 is 48 frames into half 1, which at 48 frames per millisecond is 1 ms ago.
        LONG played = Position - half * HalfLength;
        Half = half;
        SwitchTime = NowMs() - (FramesPerMillisecond > 0 ? played / FramesPerMillisecond : 0);
        switchTime = SwitchTime;
    }
    // The client's half lock is released by now. It ranks below the group lock, and GroupSwitch
    // takes it again through HalfOf, which would deadlock if it were still held.
    SpinLockGuard lock(GroupLock);
    GroupSwitch(Group, half, switchTime);
}

void AsioClientStream::TransferError() {
    if (!Group) {
        return;
    }
    SpinLockGuard lock(GroupLock);
    if (State == kAsioReady || State == kAsioRunning) {
        SetState(this, kAsioRealign);
    }
    // The failed client may have been the last one keeping the group from switching. One attempt
    // is enough: there are only two halves, so all running clients that differ from the group are
    // in the same one, and GroupSwitch refuses if another still lags.
    for (LONG slot = 0; slot < kMaxUnits; ++slot) {
        AsioClientStream* client = SlotClient(Group, slot);
        if (!client || client->State != kAsioRunning) {
            continue;
        }
        LONG switchTime;
        LONG half = HalfOf(client, &switchTime);
        if (half != Group->GroupHalf) {
            GroupSwitch(Group, half, switchTime);
            break;
        }
    }
}

void GroupSwitch(UnitSyncGroup* group, LONG half, LONG switchTime) {
    for (LONG slot = 0; slot < kMaxUnits; ++slot) {
        AsioClientStream* client = SlotClient(group, slot);
        // A running client still in the other half blocks the switch, so the event waits for the
        // slowest unit; clients that are not running are ignored.
        if (client && client->State == kAsioRunning && HalfOf(client) != half) {
            return;
        }
    }
    // The group already took this half, so the event is not set twice for it.
    if (group->GroupHalf == half) {
        return;
    }
    {
        SpinLockGuard lock(&group->HalfLock);
        group->GroupHalf = half;
        group->GroupSwitchTime = switchTime;
    }
    // The event comes after the half and its time are stored, so a thread it wakes finds the new
    // values.
    if (group->BufferSwitchEvent) {
        KeSetEvent(group->BufferSwitchEvent, IO_NO_INCREMENT, FALSE);
    }
}
