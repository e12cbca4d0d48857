// The MIDI-out and MIDI-in request groups: the records of the private
// protocol over the unit's MIDI transports. Records are the unit's copy in the
// request scratch; the sender's bytes of a long message are read through the
// guarded copy, in chunks, into the scratch after the record.
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/guarded_copy.h"
#include "windows/kernel/midi_transport.h"

namespace {

constexpr ULONG kLongChunk = 256;
constexpr ULONG kChunkOffset = 64;  // after the largest MIDI-out record
static_assert(kChunkOffset + kLongChunk <= kLargestRequestRecord, "a chunk fits in the request scratch");

// The file object identifies the opener: the same one must come with the close for its open to be
// found.
PFILE_OBJECT OwnerOf(const ControlRequest* request) {
    return IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
}

// [2] state, [3] in: 2 when continuing, out: progress, [4] the next byte's
// address, [5] bytes left.
NTSTATUS LongMessage(DeviceContext* device, ControlRequest* request, LONG* r) {
    MidiOutTransport* out = &device->MidiOut;
    // Nothing is read and state, address and length stay as sent, so the same record can be sent
    // again. Progress 1 means nothing of the message has been taken yet, 2 that part of it has.
    if (!HasRingRoom(out)) {
        r[3] = r[3] == 2 ? 2 : 1;
        return STATUS_SUCCESS;
    }
    ULONG state = static_cast<ULONG>(r[2]);
    ULONG address = static_cast<ULONG>(r[4]);
    LONG left = r[5];
    LONG progress = 0;
    PUCHAR chunk = device->RequestScratch + kChunkOffset;
    // The source probe is asked for only when the request comes from user mode.
    uint32_t probe = request->Irp->RequestorMode == UserMode ? kGuardProbeSourceRead : 0;
    // A zero or negative length skips the loop and answers progress 0. A length of 600 is read as
    // 256, 256 and 88 bytes.
    while (left > 0) {
        ULONG n = static_cast<ULONG>(left) < kLongChunk ? static_cast<ULONG>(left) : kLongChunk;
        if (!NT_SUCCESS(GuardedCopy(chunk, FlatPointer(address), n, probe))) {
            // What was taken stays taken; the record is not answered.
            request->AnswerLength = 0;
            FlushOrDrop(out);
            return STATUS_INVALID_PARAMETER;
        }
        // Fewer bytes than given are taken when the ring fills up. Address and length move only by
        // what was taken, so the sender's next request reads the rest of this chunk again.
        ULONG taken = MidiOutBytes(out, &state, chunk, n);
        address += taken;
        left -= static_cast<LONG>(taken);
        if (taken < n) {
            progress = 2;
            break;
        }
    }
    // The state must go back together with the address, as the stop may fall in the middle of a
    // MIDI message.
    r[2] = static_cast<LONG>(state);
    r[3] = progress;
    r[4] = static_cast<LONG>(address);
    r[5] = left;
    return STATUS_SUCCESS;
}

}  // namespace

// Requests that may queue packets leave the switch and reach the flush at the end. Open, close and
// the no-op return directly, and so does a failed long message, which has flushed already.
NTSTATUS HandleMidiOutRequest(DeviceContext* device, ControlRequest* request) {
    MidiOutTransport* out = &device->MidiOut;
    auto* r = reinterpret_cast<LONG*>(request->Record);
    NTSTATUS status = STATUS_SUCCESS;
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_MIDI_OUT_OPEN:
            r[0] = OpenMidiOut(out, OwnerOf(request));
            return r[0] ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
        case TVKD_IOCTL_MIDI_OUT_CLOSE:
            CloseMidiOut(out, OwnerOf(request));
            return STATUS_SUCCESS;
        case TVKD_IOCTL_MIDI_OUT_SHORT: {
            ULONG state = static_cast<ULONG>(r[2]);
            // An answer of 1 means no room in the ring; the state then goes back unchanged and the
            // sender can repeat the message.
            r[3] = MidiOutShort(out, &state, static_cast<ULONG>(r[4]));
            r[2] = static_cast<LONG>(state);
            break;
        }
        case TVKD_IOCTL_MIDI_OUT_LONG:
            status = LongMessage(device, request, r);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            break;
        case TVKD_IOCTL_MIDI_OUT_RESET: {
            ULONG state = static_cast<ULONG>(r[2]);
            r[3] = MidiOutReset(out, &state);
            r[2] = static_cast<LONG>(state);
            break;
        }
        default:  // the no-op
            return STATUS_SUCCESS;
    }
    FlushOrDrop(out);
    return status;
}

NTSTATUS HandleMidiInRequest(DeviceContext* device, ControlRequest* request) {
    MidiInTransport* in = &device->MidiIn;
    auto* r = reinterpret_cast<LONG*>(request->Record);
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_MIDI_IN_OPEN: {
            // Cleared first, so that each failure below leaves 0 in the record.
            r[0] = 0;
            PVOID object = nullptr;
            // The record holds the handle in 32 bits; going through ULONG widens it with zeros
            // instead of the sign.
            HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(static_cast<ULONG>(r[3])));
            // Checked against the event type and with the requestor's access mode, so the cast to
            // PKEVENT below holds.
            if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType,
                                                      request->Irp->RequestorMode, &object, nullptr))) {
                return STATUS_INVALID_HANDLE;
            }
            LONG id = 0;
            if (!NT_SUCCESS(OpenMidiInClient(in, static_cast<PKEVENT>(object), OwnerOf(request), &id))) {
                // Without a client nothing else would drop this reference. After a successful open
                // it is left with the client.
                ObDereferenceObject(object);
                return STATUS_INVALID_HANDLE;
            }
            r[2] = id;
            r[0] = 1;
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_MIDI_IN_START:
            return SetMidiInRunning(in, r[2], 1);
        case TVKD_IOCTL_MIDI_IN_STOP:
            return SetMidiInRunning(in, r[2], 0);
        case TVKD_IOCTL_MIDI_IN_READ: {
            ULONG count = 0;
            // The data goes straight into the record from r[4] on. Its count goes into r[3] only
            // when the read succeeds.
            NTSTATUS status = ReadMidiIn(in, r[2], reinterpret_cast<ULONG*>(&r[4]), 256, &count);
            if (NT_SUCCESS(status)) {
                r[3] = static_cast<LONG>(count);
            }
            return status;
        }
        case TVKD_IOCTL_MIDI_IN_SCAN:
            ScanMidiIn(in, request->Record, 4);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_MIDI_IN_CLOSE:
            return r[2] == 0 ? STATUS_INVALID_HANDLE : CloseMidiInClient(in, r[2]);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
