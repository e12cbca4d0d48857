/*
 * Mixes the frames of a shared sound buffer into the engine's per-channel accumulators. The two
 * taps forward each cycle's work to their client, whose Play reads at the block's play position
 * without moving it. Only the primary tap's Advance moves that position, so both channels can read
 * the same frames first. The tap ranges derive from the block and the format together, so a change
 * of either needs SetTapWindows afterwards. The setters, Start and Stop take the data lock; the
 * tap and play methods take none themselves.
 */
#include "windows/kernel/direct_sound_client.h"

#include "windows/kernel/spin_lock.h"

// ---- The taps ---------------------------------------------------------------

void DirectSoundTap::Write(const UCHAR*, LONG, LONG) {}

LONG DirectSoundTap::Read(LONG* accumulator, LONG frames) {
    DirectSoundClient* client = Client();
    if (!client->Running) {
        return 0;
    }
    return client->ReadPlay(this, accumulator, frames);
}

void DirectSoundTap::Add(LONG* accumulator, LONG frames) {
    DirectSoundClient* client = Client();
    if (client->Running) {
        client->AddPlay(this, accumulator, frames);
    }
}

void DirectSoundTap::CycleStart() { Client()->CycleStart(); }

// Running is not tested, so the position moves on while the client is stopped. Without a usable
// buffer it is written back as 0.
void DirectSoundTap::Advance(LONG frames) {
    DirectSoundClient* client = Client();
    DsSharedBlock* block = client->Block;
    if (!Primary || !block) {
        return;
    }
    ULONG size = block->BufferSize;
    ULONG position = 0;
    // A buffer below one frame counts as none.
    if (block->BufferAddress != 0 && client->Format.BlockAlign != 0 && size >= client->Format.BlockAlign) {
        ULONG now = static_cast<ULONG>(TvkdReadUnlocked(&block->PlayPosition));
        ULONG step = static_cast<ULONG>(frames) * client->Format.BlockAlign % size;
        // The sum is taken in 64 bits because two values below a large size can exceed 32 bits.
        // With size 4000, block align 4, position 3900 and 256 frames, step is 1024 and the new
        // position 924.
        position = static_cast<ULONG>((static_cast<ULONGLONG>(now % size) + step) % size);
    }
    TvkdWriteUnlocked(&block->PlayPosition, static_cast<LONG>(position));
}

// ---- The client -------------------------------------------------------------

void DirectSoundClient::Initialize(StreamingEngine* engine, PKSPIN_LOCK dataLock, LONG deviceRate) {
    Attachment.Clear();
    Running = 0;
    Block = nullptr;
    Engine = engine;
    DataLock = dataLock;
    for (LONG channel = 0; channel < 2; ++channel) {
        Taps[channel].Bind(this, channel);
        Attachment.Output[channel] = &Taps[channel];
    }
    Format = kDefaultWaveFormat;
    Rate = {static_cast<LONG>(Format.SamplesPerSecond), deviceRate, 0};
    SampleWidth = SampleWidthOf(Format.BlockAlign, Format.Channels);
    Codec = CodecForWidth(SampleWidth);
    // With no block yet this leaves both ranges empty, which makes Play return -1.
    PlaceTaps();
}

void DirectSoundClient::CycleStart() {}

// A result of -1 means no buffer, while 0 means a one-shot buffer has been played to its end;
// ReadPlay answers the two differently.
LONG DirectSoundClient::Play(DirectSoundTap* tap, LONG* accumulator, LONG frames, BOOLEAN add) {
    DsSharedBlock* block = Block;
    if (!block || !tap->Start) {
        return -1;
    }
    ULONG blockAlign = Format.BlockAlign;
    ULONG whole = static_cast<ULONG>(tap->End - tap->Start);
    // The position as the DirectSound driver may also have written it: taken
    // to a whole frame, and inside the buffer.
    ULONG position = static_cast<ULONG>(TvkdReadUnlocked(&block->PlayPosition));
    position -= position % blockAlign;
    LONG count = frames;
    if (block->Looping) {
        // Advance wraps at the full buffer size, which may include a partial last frame that the
        // tap range omits. With size 1002 and block align 4, position 1001 is cut to 1000 and
        // wraps here to 0.
        position %= whole;
    } else if (position >= whole) {
        count = 0;
    } else {
        // With 4000 whole bytes, position 3600 and block align 4, 100 frames are left, so a
        // request for 256 yields 100.
        ULONG left = (whole - position) / blockAlign;
        if (static_cast<ULONG>(count) > left) {
            count = static_cast<LONG>(left);
        }
    }
    if (count > 0) {
        PUCHAR cursor = tap->Start + position;
        if (add) {
            AddRing(Codec, accumulator, count, cursor, tap->Start, tap->End, blockAlign);
        } else {
            ReadRing(Codec, accumulator, count, cursor, tap->Start, tap->End, blockAlign);
        }
    }
    return count;
}

LONG DirectSoundClient::ReadPlay(DirectSoundTap* tap, LONG* accumulator, LONG frames) {
    LONG count = Play(tap, accumulator, frames, FALSE);
    if (count < 0) {
        return 0;
    }
    // Frames past the end of a one-shot buffer become silence, since the accumulator is
    // overwritten here rather than added to.
    for (LONG i = count; i < frames; ++i) {
        accumulator[i] = 0;
    }
    return 1;
}

// The count can be dropped: frames that were not played add nothing, and what the accumulator
// already held stays.
void DirectSoundClient::AddPlay(DirectSoundTap* tap, LONG* accumulator, LONG frames) {
    Play(tap, accumulator, frames, TRUE);
}

void DirectSoundClient::Start() {
    SpinLockGuard lock(DataLock);
    Running = 1;
}

void DirectSoundClient::Stop() {
    SpinLockGuard lock(DataLock);
    Running = 0;
    // The block is reset only while it is still held, so a caller letting go of it must stop the
    // client before SetBlock(nullptr).
    if (Block) {
        TvkdWriteUnlocked(&Block->Playing, 0);
        TvkdWriteUnlocked(&Block->PlayPosition, 0);
        Block->RatePhase = 0;
    }
}

void DirectSoundClient::CompleteRequest(PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void DirectSoundClient::SetFormat(const WaveFormatBlock* format, LONG deviceRate) {
    SpinLockGuard lock(DataLock);
    Format = *format;
    Rate = {static_cast<LONG>(Format.SamplesPerSecond), deviceRate, 0};
    SampleWidth = SampleWidthOf(Format.BlockAlign, Format.Channels);
    Codec = CodecForWidth(SampleWidth);
}

void DirectSoundClient::SetBlock(DsSharedBlock* block) {
    SpinLockGuard lock(DataLock);
    Block = block;
}

void DirectSoundClient::SetTapWindows() {
    SpinLockGuard lock(DataLock);
    PlaceTaps();
}

// Kept apart from SetTapWindows because a spin lock cannot be acquired again by its holder.
void DirectSoundClient::PlaceTaps() {
    ULONG address = Block ? Block->BufferAddress : 0;
    ULONG size = Block ? Block->BufferSize : 0;
    ULONG blockAlign = Format.BlockAlign;
    ULONG whole = Codec && blockAlign ? size - size % blockAlign : 0;
    for (DirectSoundTap& tap : Taps) {
        if (address == 0 || whole == 0) {
            tap.Start = tap.End = tap.Current = nullptr;
            continue;
        }
        // A mono buffer feeds both channels.
        ULONG shift = Format.Channels == 1 ? 0 : static_cast<ULONG>(SampleWidth * tap.Channel);
        // Start and End shift together, so their distance stays the whole-frame size for both
        // channels. With a sample width of 2, channel 1 of a stereo buffer begins 2 bytes in.
        tap.Start = FlatPointer(address) + shift;
        tap.End = tap.Start + whole;
        tap.Current = tap.Start;
    }
}
