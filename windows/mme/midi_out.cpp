/*
 * Carries MIDI output from the client to the kernel through small records of LONGs, in which word
 * 2 holds the parser state, word 3 the reply mode and the later words the payload. MidiOutOpen
 * creates the instance that MidiOutMessage then works on until Close frees it. After a reply that
 * everything was taken, the kernel's state is stored in the instance. When the kernel gives no
 * usable answer or stays full, the midi_out_state functions work out the state here.
 */
#include "windows/mme/midi_out.h"

#include <mmsystem.h>
#include <mmddk.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/callback.h"
#include "windows/mme/device_io.h"
#include "windows/mme/midi_out_state.h"

namespace mme {

namespace {

// The instance owns the handle in unit, which Close gives back, but only borrows device, which
// must outlive it because the probe messages read its path.
struct MidiOutInstance {
    Client client;
    HANDLE unit;
    SubDevice* device;
    uint32_t state[2];  // the parser's word and its mode (0 between calls)
};

// A message the kernel had no room for is sent again after 20 ms, for at
// most 50 waits in which it took nothing.
constexpr DWORD kRetryMs = 20;
// 50 waits of 20 ms make one second, with 51 requests in all, since the last one follows the last
// wait.
constexpr int kWaitsWithoutProgress = 50;

// Reply modes of word 3.
constexpr LONG kAllTaken = 0;
constexpr LONG kRingFull = 1;
// Only LongMessage continues after this mode; ShortMessage and Reset treat it like an unknown
// reply.
constexpr LONG kStoppedPartWay = 2;

DWORD ShortMessage(MidiOutInstance& instance, DWORD message) {
    for (int waits = 0;; ++waits) {
        // The record is built anew for each attempt, so nothing from a refused reply enters the
        // next request.
        LONG record[5] = {0, 0, static_cast<LONG>(instance.state[0]), 0, static_cast<LONG>(message)};
        HeldRequest(instance.unit, TVKD_IOCTL_MIDI_OUT_SHORT, record, sizeof record);
        if (record[3] == kAllTaken) {
            instance.state[0] = static_cast<uint32_t>(record[2]);
            return MMSYSERR_NOERROR;
        }
        // A mode other than ring-full is not tried again: the state advances as if the message had
        // been sent, and the client sees success.
        if (record[3] != kRingFull || waits == kWaitsWithoutProgress) {
            instance.state[0] = MidiOutStateAfterShort(instance.state[0], message);
            return record[3] == kRingFull ? kMidiNotReady : MMSYSERR_NOERROR;
        }
        device_io::SleepMs(kRetryMs);
    }
}

DWORD LongMessage(MidiOutInstance& instance, MIDIHDR* header) {
    const auto* data = reinterpret_cast<const uint8_t*>(header->lpData);
    const DWORD length = header->dwBufferLength;
    // This record lives through the whole loop, so the state, position and count of a partial
    // reply become the next request. If 60 of 100 bytes are taken, word 4 has moved on by 60 and
    // word 5 is 40. The instance keeps its old state until the end.
    LONG record[6] = {0, 0, static_cast<LONG>(instance.state[0]), 0,
                      static_cast<LONG>(reinterpret_cast<DWORD_PTR>(data)), static_cast<LONG>(length)};
    LONG left = record[5];
    int waits = 0;
    for (;;) {
        record[0] = 0;
        record[1] = 0;
        HeldRequest(instance.unit, TVKD_IOCTL_MIDI_OUT_LONG, record, sizeof record);
        const LONG mode = record[3];
        if (mode == kAllTaken) {
            instance.state[0] = static_cast<uint32_t>(record[2]);
            break;
        }
        if (mode != kRingFull && mode != kStoppedPartWay) {
            instance.state[0] = MidiOutStateAfterLong(instance.state[0], data, length);
            break;
        }
        // Progress restarts the count of waits, so a long message may take far more than a second
        // as long as bytes keep leaving.
        if (record[5] < left) {
            left = record[5];
            waits = 0;
        }
        if (waits == kWaitsWithoutProgress) {
            // As if sent: the bytes not taken parsed from the state the
            // kernel left (all of them from the stored one when the reply's
            // position is not within the message).
            const DWORD_PTR next = static_cast<DWORD>(record[4]);
            const DWORD_PTR start = reinterpret_cast<DWORD_PTR>(data);
            // The position is checked before it is read through: it must lie in the message, and
            // the count must reach exactly to its end. With the data at 0x1000, length 100 and 40
            // left, it has to be 0x103C.
            if (mode == kStoppedPartWay && next >= start && next <= start + length && record[5] >= 0 &&
                static_cast<DWORD>(record[5]) == start + length - next) {
                instance.state[0] = MidiOutStateAfterLong(static_cast<uint32_t>(record[2]),
                                                          reinterpret_cast<const uint8_t*>(next),
                                                          static_cast<uint32_t>(record[5]));
            } else {
                instance.state[0] = MidiOutStateAfterLong(instance.state[0], data, length);
            }
            // The header keeps its flags and no MOM_DONE is sent, so the error return is all the
            // client gets.
            return kMidiNotReady;
        }
        ++waits;
        device_io::SleepMs(kRetryMs);
    }
    // The flags change before the callback, because the client may reuse or free the header from
    // within it.
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    Notify(instance.client, MOM_DONE, reinterpret_cast<DWORD_PTR>(header));
    return MMSYSERR_NOERROR;
}

DWORD Reset(MidiOutInstance& instance) {
    for (int waits = 0;; ++waits) {
        LONG record[4] = {0, 0, static_cast<LONG>(instance.state[0]), 0};
        HeldRequest(instance.unit, TVKD_IOCTL_MIDI_OUT_RESET, record, sizeof record);
        if (record[3] == kAllTaken) {
            instance.state[0] = static_cast<uint32_t>(record[2]);
            return MMSYSERR_NOERROR;
        }
        if (record[3] != kRingFull || waits == kWaitsWithoutProgress) {
            // The state is cleared here even when the kernel refused, so the next message starts
            // without a running status.
            instance.state[0] = MidiOutStateAfterReset(instance.state[0]);
            return record[3] == kRingFull ? kMidiNotReady : MMSYSERR_NOERROR;
        }
        device_io::SleepMs(kRetryMs);
    }
}

DWORD Close(MidiOutInstance* instance) {
    LONG record[2] = {0, 0};
    // The request needs the open handle and Notify reads the client from the instance, so the
    // handle closes after the one and the memory is freed after the other.
    HeldRequest(instance->unit, TVKD_IOCTL_MIDI_OUT_CLOSE, record, sizeof record);
    CloseHeldHandle(instance->unit);
    Notify(instance->client, MOM_CLOSE, 0);
    FreeInstance(instance);
    return MMSYSERR_NOERROR;
}

}  // namespace

DWORD MidiOutOpen(SubDevice& device, DWORD_PTR instance_slot, DWORD_PTR open_desc, DWORD_PTR flags) {
    const auto* desc = reinterpret_cast<const MIDIOPENDESC*>(open_desc);
    auto* instance = static_cast<MidiOutInstance*>(AllocInstance(sizeof(MidiOutInstance)));
    if (instance == nullptr) {
        return MMSYSERR_NOMEM;
    }
    instance->unit = INVALID_HANDLE_VALUE;
    SetClient(instance->client, desc->dwCallback, desc->dwInstance, reinterpret_cast<HANDLE>(desc->hMidi), flags);
    instance->device = &device;
    instance->unit = device_io::OpenW(device.unit->path.path);
    LONG record[3] = {0, static_cast<LONG>(device.index), 0};
    // The result of OpenW is not tested on its own: the outcome of this request decides, and on
    // failure the handle and the instance are both given back.
    if (!HeldRequest(instance->unit, TVKD_IOCTL_MIDI_OUT_OPEN, record, sizeof record)) {
        CloseHeldHandle(instance->unit);
        FreeInstance(instance);
        return MMSYSERR_NOMEM;
    }
    return Opened(instance_slot, instance, instance->client, MOM_OPEN);
}

DWORD MidiOutMessage(UINT message, DWORD_PTR instance_word, DWORD_PTR p1, DWORD_PTR) {
    auto* instance = reinterpret_cast<MidiOutInstance*>(instance_word);
    switch (message) {
    case MODM_CLOSE: return Close(instance);
    case MODM_DATA: return ShortMessage(*instance, static_cast<DWORD>(p1));
    case MODM_LONGDATA: return LongMessage(*instance, reinterpret_cast<MIDIHDR*>(p1));
    case MODM_RESET: return Reset(*instance);
    case kModmQueryPresent: return ProbeUnit(instance->device->unit->path.path) ? 9 : 1;
    case kModmIsPresent: return ProbeUnit(instance->device->unit->path.path) ? 1 : 0;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace mme
