// The DirectSound request group: the stream state of a DsSharedBlock that the
// 98/ME DirectSound driver hands over by flat address, over the unit's
// DirectSound client. Only kernel-mode senders are served: a program could
// otherwise name any address as the block, and the transfer cycle would read
// whatever the block then points to.
#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/latency.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/wave_format.h"

namespace {

// Offsets in the block's kernel part (from byte 108).
constexpr ULONG kAudioRecordAt = 140 - 108;
constexpr ULONG kPlaybackDelayAt = 144 - 108;
constexpr ULONG kCaptureDelayAt = 148 - 108;
constexpr ULONG kBytesPerMsAt = 164 - 108;
constexpr ULONG kTransferMsAt = 172 - 108;

void PutKernelWord(DsSharedBlock* block, ULONG at, LONG value) {
    RtlCopyMemory(block->KernelPart + at, &value, sizeof value);
}

// About 15 ms of data: ((block align x (rate + 50)) / 100 x 3) / 2.
LONG WriteLead(const WaveFormatBlock& format) {
    LONGLONG lead =
        static_cast<LONGLONG>(format.BlockAlign) * (static_cast<LONGLONG>(format.SamplesPerSecond) + 50);
    lead = lead / 100 * 3 / 2;
    return lead > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(lead);
}

// A buffer of at least one frame of the block's format.
BOOLEAN HasSoundBuffer(const DsSharedBlock* block, const WaveFormatBlock& format) {
    return block->BufferAddress != 0 && format.BlockAlign != 0 && block->BufferSize >= format.BlockAlign;
}

// The format step of the kernel part and of the client's own record.
void ApplyFormat(DeviceContext* device, DsSharedBlock* block, const WaveFormatBlock& format) {
    LONG deviceRate = device->Settings.SampleRate;
    block->ClientFormat = format;
    block->ClientRate = static_cast<LONG>(format.SamplesPerSecond);
    block->DeviceRate = deviceRate;
    block->RatePhase = 0;
    SettingsBlock* settings = device->Settings.Settings;
    DriverConfig active;
    {
        SpinLockGuard lock(&settings->Lock);
        active = settings->Active;
    }
    StreamValues values = ComputeStreamValues(active, static_cast<ULONG>(deviceRate),
                                              device->Settings.EightPacketsPerMillisecond,
                                              format.SamplesPerSecond, format.BlockAlign);
    PutKernelWord(block, kPlaybackDelayAt, values.PlaybackDelayBytes);
    PutKernelWord(block, kCaptureDelayAt, values.CaptureDelayFrames);
    PutKernelWord(block, kBytesPerMsAt, values.BytesPerMs);
    PutKernelWord(block, kTransferMsAt, values.TransferMs);
    device->Engine.DirectSound.SetFormat(&format, deviceRate);
}

void BuildDsState(DeviceContext* device, DsSharedBlock* block) {
    ApplyFormat(device, block, kDefaultWaveFormat);
    // The low 32 bits of the device's audio record; nothing reads them back.
    PutKernelWord(block, kAudioRecordAt, static_cast<LONG>(reinterpret_cast<ULONG_PTR>(device)));
    block->Format = kDefaultWaveFormat;
    block->WriteLead = WriteLead(kDefaultWaveFormat);
    block->BufferAddress = 0;
    block->BufferSize = 4;
    block->BufferFrames = 1;
    TvkdWriteUnlocked(&block->PlayPosition, 0);
    TvkdWriteUnlocked(&block->Playing, 0);
    block->DriverLockState = 0;
    device->Engine.DirectSound.SetBlock(block);
}

// Bytes 0..43 for a new format: 1, or 0 with nothing changed when the block
// has no sound buffer of at least one frame.
LONG SetDsBufferFormat(DsSharedBlock* block, const WaveFormatBlock& format) {
    if (!HasSoundBuffer(block, format)) {
        return 0;
    }
    block->Format = format;
    block->WriteLead = WriteLead(format);
    block->BufferFrames = static_cast<LONG>(block->BufferSize / format.BlockAlign);
    ULONG position = static_cast<ULONG>(TvkdReadUnlocked(&block->PlayPosition));
    TvkdWriteUnlocked(&block->PlayPosition, static_cast<LONG>(position - position % format.BlockAlign));
    return 1;
}

LONG StartDsPlay(DsSharedBlock* block, LONG looping) {
    block->RatePhase = 0;
    if (!HasSoundBuffer(block, block->Format)) {
        return 0;
    }
    block->Looping = looping;
    if (looping == 0) {
        TvkdWriteUnlocked(&block->PlayPosition, 0);  // a one-shot play starts from the beginning
    }
    TvkdWriteUnlocked(&block->Playing, 1);
    return 1;
}

}  // namespace

void ReleaseDsClient(DeviceContext* device) {
    DirectSoundClient* client = &device->Engine.DirectSound;
    client->Stop();
    if (client->Block) {
        EngineDetachClient(&device->Engine, &client->Attachment);
        client->SetBlock(nullptr);
        client->SetTapWindows();
    }
}

NTSTATUS HandleDsRequest(DeviceContext* device, ControlRequest* request) {
    if (request->Irp->RequestorMode != KernelMode) {
        return STATUS_ACCESS_DENIED;
    }
    DirectSoundClient* client = &device->Engine.DirectSound;
    auto* r = reinterpret_cast<LONG*>(request->Record);
    DsSharedBlock* block = client->Block;
    switch (request->Descriptor->Code) {
        case TVKD_IOCTL_DS_OPEN: {
            if (r[2] == 0) {
                return STATUS_INVALID_PARAMETER;
            }
            if (block) {
                return STATUS_NOT_IMPLEMENTED;  // the held block stays, the new one untouched
            }
            block = reinterpret_cast<DsSharedBlock*>(FlatPointer(static_cast<ULONG>(r[2])));
            client->Stop();
            BuildDsState(device, block);
            client->SetTapWindows();
            LONG attached = EngineAttachClient(&device->Engine, &client->Attachment);
            r[0] = attached;
            return attached ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
        }
        case TVKD_IOCTL_DS_CLOSE:
            ReleaseDsClient(device);
            return STATUS_SUCCESS;
        case TVKD_IOCTL_DS_SET_FORMAT:
        case TVKD_IOCTL_DS_CREATE_BUFFER: {
            WaveFormatBlock format;
            RtlCopyMemory(&format, &r[2], sizeof format);
            if (!IsUsableWaveFormat(&format)) {
                return STATUS_INVALID_PARAMETER;
            }
            if (!block) {
                return STATUS_SUCCESS;  // nothing to format before an open
            }
            SetDsBufferFormat(block, format);
            ApplyFormat(device, block, format);
            client->SetTapWindows();
            return STATUS_SUCCESS;
        }
        case TVKD_IOCTL_DS_PLAY: {
            LONG started = block ? StartDsPlay(block, r[2]) : 0;
            client->Start();
            return started ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
        }
        case TVKD_IOCTL_DS_STOP:
        case TVKD_IOCTL_DS_RELEASE_BUFFER:
            client->Stop();
            return STATUS_SUCCESS;
        case TVKD_IOCTL_DS_CLEAR_FLAG:
            if (block) {
                block->RatePhase = 0;
            }
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}
