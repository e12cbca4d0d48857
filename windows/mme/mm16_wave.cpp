// TVMM6360's wave devices. 16-bit driver code: no exceptions, only global
// memory; what the service tick sees changes with interrupts disabled.
#include "windows/mme/mm16_wave.h"

#include <new>
#include <string.h>

#include "windows/mme/mm16_entry.h"
#include "windows/mme/mm16_link.h"
#include "windows/mme/wave_rules.h"

namespace mm16 {
namespace {

// Held in Slot from allocation until the VxD has answered the open with a real slot.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr int16_t kEntries = kWaveRingEntries;

// A zero lpNext becomes a null pointer, which is how the walks over the queue find its end.
WAVEHDR16* Next(const WAVEHDR16* header) { return FarPointer<WAVEHDR16>(header->lpNext); }

// The callback type is the high word of the open flags: 0x00030000 gives type 3. Type 0 means the
// application asked for no callback, so nothing is sent.
void Notify(const WaveInstance* w, uint16_t message, uint32_t param1) {
    uint16_t type = static_cast<uint16_t>(w->OpenFlags >> 16);
    if (type == 0) return;
    DriverCallback(w->Callback, type, w->Handle, message, w->CallbackData, param1, 0);
}

// Ring indices run from 0 to kEntries - 1, and the step after the last one returns to 0.
int16_t Advance(int16_t index) { return static_cast<int16_t>(index + 1 == kEntries ? 0 : index + 1); }

// Queued headers that have no entry yet go to the kernel in order while
// entries are free. Runs with interrupts disabled.
void SubmitPending(WaveInstance* w) {
    // Headers stay in the First list after this hand-over; only Unsubmitted moves on. Ring entries
    // and queued headers therefore keep the same order, and a count of done entries is enough to
    // know which headers are finished.
    while (w->Unsubmitted) {
        WaveRingEntry& entry = w->Ring.Entries[w->Writer.Index];
        // The writer has caught up with an entry still in use, so the ring is full. The remaining
        // headers wait for a later call from Write or WaveService.
        if (SharedLoadState(&entry.State) != kWaveEntryFree) return;
        WAVEHDR16* header = w->Unsubmitted;
        entry.Length = static_cast<int32_t>(header->dwBufferLength);
        SharedStoreWord(&entry.Address, header->reserved);
        SharedStoreCount(entry.EndStamp, 0);
        // The state is stored last because it hands the entry over: length, address and stamp have
        // to be in place before the kernel can see it as submitted.
        SharedStoreState(&entry.State, kWaveEntrySubmitted);
        w->Writer.Index = Advance(w->Writer.Index);
        w->Unsubmitted = Next(header);
    }
}

// Done entries from the reader index freed: their number.
int FreeDone(WaveInstance* w) {
    // The scan stops at the first entry that is not done, so the count covers an unbroken run in
    // submission order. Each entry counted here is owed one Complete call, which the callers make.
    int done = 0;
    for (;;) {
        WaveRingEntry& entry = w->Ring.Entries[w->Reader.Index];
        if (SharedLoadState(&entry.State) != kWaveEntryDone) return done;
        SharedStoreState(&entry.State, kWaveEntryFree);
        w->Reader.Index = Advance(w->Reader.Index);
        ++done;
    }
}

// The first header off the queue, completed with its recorded length; null
// for an empty queue.
WAVEHDR16* Complete(WaveInstance* w, uint32_t recorded) {
    // Unlinking happens with interrupts disabled, the flags and the callback come afterwards. By
    // the time the application is notified, the header is off the queue and marked done, so it can
    // be written again.
    WAVEHDR16* header;
    {
        Critical critical;
        header = w->First;
        if (!header) return nullptr;
        w->First = Next(header);
        if (!w->First) w->Last = nullptr;
        // A header that never got a ring entry can be completed too, as when a reset empties the
        // queue. Unsubmitted then moves to the new First, or to null, so that SubmitPending cannot
        // hand on a returned header.
        if (w->Unsubmitted == header) w->Unsubmitted = w->First;
        w->BytesCompleted += static_cast<int32_t>(header->dwBufferLength);
        w->Headers--;
        header->lpNext = 0;
    }
    if (w->Input) header->dwBytesRecorded = recorded;
    // Other flag bits are kept: 0x12 becomes 0x03, with the in-queue bit 0x10 cleared and the done
    // bit 0x01 set.
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Notify(w, w->Input ? WIM_DATA : WOM_DONE, FarOf(header));
    return header;
}

// Returns every queued header, handed on or not; for input each reports 0 recorded bytes.
void CompleteAll(WaveInstance* w) {
    while (Complete(w, 0)) {
    }
}

uint32_t Open(MmUnitDevice* device, bool input, uint32_t instance_out, uint32_t description, uint32_t flags) {
    const WAVEOPENDESC* desc = FarPointer<const WAVEOPENDESC>(description);
    if (!desc || !desc->lpFormat) return MMSYSERR_INVALPARAM;
    WaveFormatBlock format = mme::BuildWaveFormatBlock(FarPointer<const void>(desc->lpFormat));
    uint32_t* out = FarPointer<uint32_t>(instance_out);
    // Cleared before the checks that follow, so an open refused by them leaves 0 instead of a
    // stale instance value.
    if (out) *out = 0;
    // Zero stands for a rate not yet known; it is asked of the VxD and kept in the unit for later
    // opens.
    if (device->SampleRate == 0) device->SampleRate = static_cast<int32_t>(VxdSampleRate(*device));
    if (mme::AcceptWaveFormat(format, flags) != mme::kMmNoError) return WAVERR_BADFORMAT;
    // A query ends here, ahead of the allocation check, so it gets an answer even while the stream
    // is in use.
    if (flags & mme::kWaveFormatQuery) return MMSYSERR_NOERROR;
    StreamRecord* stream = input ? &device->WaveIn : &device->WaveOut;
    // Each unit has one stream per direction, and a stream takes one instance at a time.
    if (stream->Instance) return MMSYSERR_ALLOCATED;
    // The ring is a member of the instance, so one fixed block holds both. Its handle is kept in
    // Memory for Close.
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(WaveInstance));
    void* at = memory ? GlobalLock(memory) : nullptr;
    if (!at) {
        if (memory) GlobalFree(memory);
        return MMSYSERR_NOMEM;
    }
    WaveInstance* w = new (at) WaveInstance;
    w->Memory = memory;
    w->Input = input;
    w->Slot = kNoSlot;
    w->Format = kDefaultWaveFormat;
    w->Owner = w;
    w->Active = 0;
    w->Writer = {&w->Ring, kWaveEntryFree, 0};
    w->Reader = {&w->Ring, kWaveEntryDone, 0};
    w->Callback = desc->dwCallback;
    w->CallbackData = desc->dwInstance;
    w->Handle = desc->hWave;
    w->OpenFlags = flags;
    w->Stream = stream;
    w->Format = format;
    // The VxD receives pointers into the instance itself, which is why Close shuts the slot before
    // it frees the block.
    uint32_t slot = input ? VxdWaveInOpen(*device, &w->Format, &w->Ring) : VxdWaveOutOpen(*device, &w->Format, &w->Ring);
    // Slot 0 is what every call answers while the VxD is not loaded.
    if (!IsSlot(slot)) {
        w->~WaveInstance();
        GlobalUnlock(memory);
        GlobalFree(memory);
        return MMSYSERR_ALLOCATED;
    }
    w->Slot = slot;
    if (out) *out = FarOf(w);
    Notify(w, input ? WIM_OPEN : WOM_OPEN, 0);
    // WaveService returns at once while Instance is null or Active is 0, so with either order of
    // the two stores a tick starts only on a fully set up instance.
    if (input) {
        w->Active = 1;
        Critical critical;
        stream->Instance = w;
    } else {
        {
            Critical critical;
            stream->Instance = w;
        }
        w->Active = 1;
    }
    return MMSYSERR_NOERROR;
}

void Write(WaveInstance* w, WAVEHDR16* header) {
    // Marks the header as queued and no longer done, other bits kept: 0x03 becomes 0x12.
    header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    // The flat address first, then the header queued and handed on in one
    // step, so that a tick in between never submits it twice or out of order.
    header->reserved = VxdFlatAddress(*w->Stream->Device, FarPointer<void>(header->lpData));
    Critical critical;
    header->lpNext = 0;
    if (w->Last) {
        w->Last->lpNext = FarOf(header);
    } else {
        w->First = header;
    }
    w->Last = header;
    w->BytesQueued += static_cast<int32_t>(header->dwBufferLength);
    w->Headers++;
    // If earlier headers are still waiting, Unsubmitted stays on the oldest of them and this one
    // is reached through their links.
    if (!w->Unsubmitted) w->Unsubmitted = header;
    SubmitPending(w);
}

// Active is 0 throughout, so a tick cannot complete headers at the same time. The count from
// FreeDone is not needed, since CompleteAll empties the whole queue anyway.
void Reset(WaveInstance* w) {
    w->Active = 0;
    const MmUnitDevice& device = *w->Stream->Device;
    if (w->Input) {
        VxdWaveInReset(device, w->Slot);
    } else {
        VxdWaveOutReset(device, w->Slot);
    }
    FreeDone(w);
    CompleteAll(w);
    w->Active = 1;
}

// Returns only the buffers whose entries are done; the others stay queued. BytesDone from the stop
// record is the length of a last buffer that was cut short.
void Stop(WaveInstance* w) {
    w->Active = 0;
    const MmUnitDevice& device = *w->Stream->Device;
    // The stop record in global memory, where the VxD reaches it.
    HGLOBAL16 memory = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(WaveInStopRequest));
    auto* record = memory ? static_cast<WaveInStopRequest*>(GlobalLock(memory)) : nullptr;
    int32_t cut = 0;
    if (record) {
        record->Stream = w->Stream->Index;
        VxdWaveInStop(device, w->Slot, record);
        cut = record->BytesDone;
        GlobalUnlock(memory);
    }
    if (memory) GlobalFree(memory);
    int done = FreeDone(w);
    for (int i = 0; i < done && w->First; ++i) {
        uint32_t length = w->First->dwBufferLength;
        // With three done buffers of 4096 bytes and a cut of 1000, the first two report 4096 and
        // the third 1000. A cut of 0 means the last one reports its full length too.
        Complete(w, i == done - 1 && cut != 0 ? static_cast<uint32_t>(cut) : length);
    }
    w->Active = 1;
}

void Close(WaveInstance* w) {
    w->Active = 0;
    Reset(w);
    StreamRecord* stream = w->Stream;
    {
        // Detached from the tick before the slot is closed and the memory goes, as WaveService
        // finds the instance only through this pointer.
        Critical critical;
        stream->Instance = nullptr;
    }
    if (w->Input) {
        VxdWaveInClose(*stream->Device, w->Slot);
    } else {
        VxdWaveOutClose(*stream->Device, w->Slot);
    }
    Notify(w, w->Input ? WIM_CLOSE : WOM_CLOSE, 0);
    // Copied out first, because the handle lies inside the block it frees.
    HGLOBAL16 memory = w->Memory;
    w->~WaveInstance();
    GlobalUnlock(memory);
    GlobalFree(memory);
}

// The header's position read whole: the sequence, odd: again; the two halves;
// the sequence unchanged, else from the start.
uint64_t ReadPosition(const WaveRingBlock* ring) {
    for (;;) {
        uint32_t before = LoadRingHeader(ring, RingHeaderField::Sequence);
        if (before & 1) continue;
        uint32_t low = LoadRingHeader(ring, RingHeaderField::Low);
        uint32_t high = LoadRingHeader(ring, RingHeaderField::High);
        // Without this second look, a carry between the two loads would go unnoticed: low read as
        // 0xFFFFFFFF and high as 1 would give 0x1FFFFFFFF while the position only went from
        // 0xFFFFFFFF to 0x100000000.
        if (LoadRingHeader(ring, RingHeaderField::Sequence) == before) {
            return static_cast<uint64_t>(high) << 32 | low;
        }
    }
}

void Position(WaveInstance* w, MMTIME16* time) {
    if (!time) return;
    uint64_t position = ReadPosition(&w->Ring);
    mme::MmTimeValue value = mme::PositionToMmtime(w->Format, time->wType, static_cast<int64_t>(position));
    time->u = value.value;
}

}  // namespace

uint32_t WaveMessage(MmUnitDevice* device, bool input, uint16_t message, uint32_t instance, uint32_t param1,
                     uint32_t param2) {
    // Handled before the instance is looked up, since for an open that parameter is the address
    // where the new instance value is stored.
    if (message == (input ? WIDM_OPEN : WODM_OPEN)) return Open(device, input, instance, param1, param2);
    WaveInstance* w = FarPointer<WaveInstance>(instance);
    if (!w) return MMSYSERR_INVALPARAM;
    WAVEHDR16* header = FarPointer<WAVEHDR16>(param1);
    const MmUnitDevice& unit = *w->Stream->Device;
    if (!input) {
        switch (message) {
        case WODM_CLOSE: Close(w); return MMSYSERR_NOERROR;
        case WODM_WRITE:
            if (!header) return MMSYSERR_INVALPARAM;
            Write(w, header);
            return MMSYSERR_NOERROR;
        case WODM_PAUSE: VxdWaveOutPause(unit, w->Slot); return MMSYSERR_NOERROR;
        case WODM_RESTART: VxdWaveOutRestart(unit, w->Slot); return MMSYSERR_NOERROR;
        case WODM_RESET: Reset(w); return MMSYSERR_NOERROR;
        case WODM_GETPOS: Position(w, FarPointer<MMTIME16>(param1)); return MMSYSERR_NOERROR;
        // The prepare and unprepare messages end here as well.
        default: return MMSYSERR_NOTSUPPORTED;
        }
    }
    switch (message) {
    case WIDM_CLOSE: Close(w); return MMSYSERR_NOERROR;
    case WIDM_ADDBUFFER:
        if (!header) return MMSYSERR_INVALPARAM;
        Write(w, header);
        return MMSYSERR_NOERROR;
    case WIDM_START: VxdWaveInStart(unit, w->Slot); return MMSYSERR_NOERROR;
    case WIDM_STOP: Stop(w); return MMSYSERR_NOERROR;
    case WIDM_RESET:
        // Stop comes first so that filled buffers go back with their recorded lengths; Reset alone
        // would report 0 for them.
        Stop(w);
        Reset(w);
        return MMSYSERR_NOERROR;
    case WIDM_GETPOS: Position(w, FarPointer<MMTIME16>(param1)); return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

void WaveService(StreamRecord* stream) {
    WaveInstance* w = static_cast<WaveInstance*>(stream->Instance);
    if (!w || w->Active == 0) return;
    // Entries are freed first, then as many headers are completed from the front of the queue.
    // Submitting comes last, so the freed entries can take waiting headers, including those
    // written from the callbacks.
    int done = FreeDone(w);
    for (int i = 0; i < done; ++i) {
        if (!w->First) break;
        if (!Complete(w, w->First->dwBufferLength)) break;
    }
    Critical critical;
    SubmitPending(w);
}

}  // namespace mm16
