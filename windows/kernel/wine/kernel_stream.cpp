// kernel-stream: the driver image streaming under wine on a unit of the test
// bus, reached through the private protocol as the package's user-mode parts
// reach it: the unit's requests, a wave-out stream checked against what the
// unit played, a recording checked against what the unit captured, MIDI both
// ways, pending requests and their end by completion, CancelIo, a process's
// exit, faults and the unit's removal. Prints one line per check, then "N
// passed, M failed".
//
// What cannot cross from a program to the driver under wine: a MIDI-in
// listener (the driver references the listener's event by the request's
// user-mode handle, which wine's ObReferenceObjectByHandle refuses), a long
// MIDI message (its bytes are read at the sender's address, which in the
// driver host is not the sender's memory), the ASIO buffers (mapped into the
// caller, which wine cannot do) and the DirectSound group (kernel-mode
// senders only, and wine has no kernel-mode audio stack to send them).
//
// Waits are for the thing itself, with a generous time-out (kWaitMs) that
// fails only when it never happens. Started with the argument "child" it is
// the process that exits with requests pending (child_main).
//
// It imports from kernel32 and advapi32 only, as the package's parts do.
#include <windows.h>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_client.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/sim/usb/unit_model.h"

namespace {

using tvkd_wine::check;
using tvkd_wine::failed;
using tvkd_wine::open_plugged_unit;
using tvkd_wine::passed;
using tvkd_wine::print;
using tvkd_wine::request;
using tvkd_wine::TestBus;
using tvkd_wine::Text;

constexpr DWORD kWaitMs = 30000;
constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr UCHAR kMidiOutEndpoint = 0x03;
constexpr ULONG kFrameBytes = unit_model::kFrameBytes;
// The child's events: it is ready (its requests pending), it may exit.
const wchar_t kChildReady[] = L"TvkdStreamChildReady";
const wchar_t kChildGo[] = L"TvkdStreamChildGo";

// Waits until ready() holds, polling; false when it never did.
template <class Ready>
bool wait_for(Ready ready) {
    DWORD start = GetTickCount();
    while (!ready()) {
        if (GetTickCount() - start > kWaitMs) {
            return false;
        }
        Sleep(2);
    }
    return true;
}

// An overlapped request that may stay pending.
class Pending {
  public:
    Pending() { overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() {
        if (sent_ && !done_) {
            CancelIoEx(handle_, &overlapped_);
            finish(INFINITE);
        }
        CloseHandle(overlapped_.hEvent);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Sends it: the error DeviceIoControl gave (ERROR_IO_PENDING while pending).
    DWORD send(HANDLE handle, DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength) {
        handle_ = handle;
        sent_ = true;
        DWORD bytes = 0;
        if (DeviceIoControl(handle, code, input, inputLength, output, outputLength, &bytes, &overlapped_)) {
            done_ = true;
            error_ = ERROR_SUCCESS;
            return ERROR_SUCCESS;
        }
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            done_ = true;
            error_ = error;
        }
        return error;
    }
    bool completed() const { return done_ || HasOverlappedIoCompleted(&overlapped_); }
    // Waits for its end: true when it ended, its error in error().
    bool finish(DWORD timeoutMs = kWaitMs) {
        if (done_) {
            return true;
        }
        if (WaitForSingleObject(overlapped_.hEvent, timeoutMs) != WAIT_OBJECT_0) {
            return false;
        }
        DWORD bytes = 0;
        error_ = GetOverlappedResult(handle_, &overlapped_, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
        done_ = true;
        return true;
    }
    DWORD error() const { return error_; }

  private:
    OVERLAPPED overlapped_ = {};
    HANDLE handle_ = nullptr;
    bool sent_ = false;
    bool done_ = false;
    DWORD error_ = ERROR_IO_PENDING;
};

// A wave buffer request's record: the client header claims the bytes.
WaveBufferRequest buffer_record(ULONG bytes, uint32_t token) {
    WaveBufferRequest record = {};
    memcpy(record.ClientHeader + 4, &bytes, sizeof bytes);
    record.Token = token;
    return record;
}

DWORD stream_control(HANDLE unit, DWORD code) {
    WaveStreamRequest record = {};
    return request(unit, code, &record, sizeof record);
}

// Opens a stream of the default format: the Result word, or -1 when refused.
int32_t open_stream(HANDLE unit, DWORD code) {
    WaveOpenRequest open = {};
    open.Format = kDefaultWaveFormat;
    return request(unit, code, &open, sizeof open) == ERROR_SUCCESS ? open.Result : -1;
}

ULONGLONG position(HANDLE unit, DWORD code) {
    WavePositionRequest record = {};
    request(unit, code, &record, sizeof record);
    return record.PositionLow | static_cast<ULONGLONG>(record.PositionHigh) << 32;
}

// The frame k of the wave-out stream, 16-bit stereo: ramps that never sound
// as silence, so that a lost, repeated or reordered frame shows.
int16_t out_left(ULONG k) { return static_cast<int16_t>(0x100 + 7 * k); }
int16_t out_right(ULONG k) { return static_cast<int16_t>(-0x40 - 3 * static_cast<LONG>(k)); }

// A log's entries from an index on, as many as fit.
struct LogRead {
    BusLogReply reply;
    BYTE entries[60000];
};

bool read_log(TestBus& bus, ULONG plug, DWORD code, ULONGLONG index, LogRead* read) {
    BusLogQuery query = {plug, 0, index};
    DWORD bytes = 0;
    return bus.script(code, &query, sizeof query, read, sizeof *read, &bytes) && bytes >= sizeof(BusLogReply);
}

// Everything of a log from an index on into out (capacity entries of the
// given size): the entries read, or -1 when the log no longer held the index.
LONG read_whole_log(TestBus& bus, ULONG plug, DWORD code, ULONGLONG index, ULONG entryBytes, BYTE* out,
                    ULONG capacity) {
    static LogRead read;
    ULONG count = 0;
    for (;;) {
        if (!read_log(bus, plug, code, index, &read) || read.reply.First != index) {
            return -1;
        }
        ULONG take = read.reply.Count;
        if (take > capacity - count) {
            take = capacity - count;
        }
        memcpy(out + count * entryBytes, read.entries, take * entryBytes);
        count += take;
        index += take;
        if (take == 0 || count == capacity || index >= read.reply.Total) {
            return static_cast<LONG>(count);
        }
    }
}

ULONGLONG log_total(TestBus& bus, ULONG plug, DWORD code) {
    static LogRead read;
    return read_log(bus, plug, code, ~0ULL, &read) ? read.reply.Total : 0;
}

bool unit_state(TestBus& bus, ULONG plug, BusUnitState* state) {
    *state = {};
    return bus.state(plug, state);
}

// ---- The cases ----

// The unit streams while a client is attached: the capture runs, the frame
// number moves on; every playback packet carries 44 or 45 frames, one in ten
// 45 as the 44.1 kHz capture does, and the playback carries the capture's
// frames. The unit's requests answer.
void streaming_cases(TestBus& bus, ULONG plug, HANDLE unit) {
    BusUnitState first;
    bool ok = unit_state(bus, plug, &first);
    check(ok && first.Configured, Text("the driver configured the unit (state read ") << (ok ? 1 : 0) << ")");
    ULONGLONG packetsFrom = log_total(bus, plug, kBusPackets);
    int32_t result = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
    BusUnitState later = first;
    bool streams = wait_for(
        [&] { return unit_state(bus, plug, &later) && later.CapturePackets >= first.CapturePackets + 1000; });
    check(result == 1 && streams && later.Frame > first.Frame,
          Text("with a stream open the capture runs: ")
              << static_cast<unsigned long>(later.CapturePackets - first.CapturePackets)
              << " packets over frames " << static_cast<unsigned long>(first.Frame) << ".."
              << static_cast<unsigned long>(later.Frame) << " (Result " << result << ", failed "
              << static_cast<unsigned long>(later.FailedTransfers) << ", latest by "
              << static_cast<unsigned long>(later.MostLate) << " frames)");
    // The pace: every playback packet of the steady stream carries 44 or 45
    // frames, one in ten 45 as the 44.1 kHz capture does, and the playback
    // carries the capture's frames.
    static BusPacket packets[8000];
    stream_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE);
    LONG count = read_whole_log(bus, plug, kBusPackets, packetsFrom, sizeof(BusPacket),
                                reinterpret_cast<BYTE*>(packets), 8000);
    ULONG playbackPackets = 0, longer = 0, odd = 0, captureFrames = 0, playbackFrames = 0, capturePackets = 0;
    for (LONG i = 0; i < count; ++i) {
        ULONG packetFrames = packets[i].Bytes / kFrameBytes;
        if (packets[i].Endpoint == kPlaybackEndpoint) {
            ++playbackPackets;
            playbackFrames += packetFrames;
            longer += packetFrames == 45;
            odd += packets[i].Bytes % kFrameBytes != 0 || (packetFrames != 44 && packetFrames != 45);
        } else if (packets[i].Endpoint == kCaptureEndpoint && !packets[i].Failed) {
            ++capturePackets;
            captureFrames += packetFrames;
        }
    }
    LONG expectedLonger = static_cast<LONG>(playbackPackets / 10);
    LONG drift = static_cast<LONG>(longer) - expectedLonger;
    check(count > 0 && playbackPackets >= 500 && odd == 0 && drift >= -16 && drift <= 16,
          Text("playback packets keep the capture's pace: ")
              << static_cast<unsigned long>(playbackPackets) << " packets, "
              << static_cast<unsigned long>(longer) << " of 45 frames, " << static_cast<unsigned long>(odd)
              << " of another length");
    LONG perPacketGap = static_cast<LONG>(playbackFrames) - static_cast<LONG>(playbackPackets) * 441 / 10;
    LONG capturePerPacketGap =
        static_cast<LONG>(captureFrames) - static_cast<LONG>(capturePackets) * 441 / 10;
    check(perPacketGap >= -720 && perPacketGap <= 720 && capturePerPacketGap >= -720 &&
              capturePerPacketGap <= 720,
          Text("44.1 frames a packet: playback ") << static_cast<unsigned long>(playbackFrames) << " in "
                                                  << static_cast<unsigned long>(playbackPackets)
                                                  << ", capture " << static_cast<unsigned long>(captureFrames)
                                                  << " in " << static_cast<unsigned long>(capturePackets));

    UnitValueReply rate = {};
    DWORD error = request(unit, TVKD_IOCTL_GET_SAMPLE_RATE, &rate, sizeof rate);
    check(error == ERROR_SUCCESS && rate.Value == 44100, Text("the sample rate is ") << rate.Value);
    UnitValueReply width = {};
    error = request(unit, TVKD_IOCTL_GET_SAMPLE_BYTES, &width, sizeof width);
    check(error == ERROR_SUCCESS && width.Value == 4, Text("ASIO samples have ") << width.Value << " bytes");
    LONG sizes[4] = {};
    error = request(unit, TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, sizes, sizeof sizes);
    check(error == ERROR_SUCCESS && sizes[0] > 0 && sizes[0] <= sizes[2] && sizes[2] <= sizes[1],
          Text("ASIO buffer sizes: minimum ")
              << sizes[0] << ", maximum " << sizes[1] << ", preferred " << sizes[2]);
    LONG latencies[3] = {};
    error = request(unit, TVKD_IOCTL_ASIO_GET_LATENCIES, latencies, sizeof latencies);
    check(error == ERROR_SUCCESS && latencies[1] > 0 && latencies[2] > 0,
          Text("ASIO latencies: input ") << latencies[1] << ", output " << latencies[2]);
    // The vendor request goes to the unit with the value's low word.
    BusUnitState before, after;
    unit_state(bus, plug, &before);
    LONG vendor[2] = {0, 0x5A5A1234};
    error = request(unit, TVKD_IOCTL_VENDOR_REQUEST, vendor, sizeof vendor);
    unit_state(bus, plug, &after);
    check(error == ERROR_SUCCESS && after.VendorRequests == before.VendorRequests + 1 &&
              (after.VendorValue & 0xFFFF) == 0x1234,
          Text("the vendor request reaches the unit: value ")
              << Text().hex(after.VendorValue) << ", "
              << static_cast<unsigned long>(after.VendorRequests - before.VendorRequests) << " sent");
}

// Two buffers written to a new wave-out stream: both stay pending until
// played, come back in order, and the unit plays their frames in order,
// whole, between silence.
void wave_out_cases(TestBus& bus, ULONG plug, HANDLE unit) {
    constexpr ULONG kFirstFrames = 2000;
    constexpr ULONG kSecondFrames = 1500;
    constexpr ULONG kFrames = kFirstFrames + kSecondFrames;
    static int16_t samples[2 * kFrames];
    for (ULONG k = 0; k < kFrames; ++k) {
        samples[2 * k] = out_left(k);
        samples[2 * k + 1] = out_right(k);
    }
    ULONGLONG playedFrom = log_total(bus, plug, kBusPlayed);
    int32_t result = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
    check(result == 1, Text("the wave-out stream opens: Result ") << result);
    WaveBufferRequest firstRecord = buffer_record(4 * kFirstFrames, 0x111);
    WaveBufferRequest secondRecord = buffer_record(4 * kSecondFrames, 0x222);
    Pending first, second;
    DWORD firstSent = first.send(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &firstRecord, sizeof firstRecord, samples,
                                 4 * kFirstFrames);
    DWORD secondSent = second.send(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &secondRecord, sizeof secondRecord,
                                   samples + 2 * kFirstFrames, 4 * kSecondFrames);
    check(firstSent == ERROR_IO_PENDING && secondSent == ERROR_IO_PENDING,
          Text("both writes are pending (errors ") << firstSent << ", " << secondSent << ")");
    bool secondDone = second.finish();
    bool firstBefore = first.completed();
    bool bothDone = secondDone && first.finish();
    check(bothDone && first.error() == ERROR_SUCCESS && second.error() == ERROR_SUCCESS && firstBefore,
          Text("both writes come back played, the first by the time the second does (errors ")
              << first.error() << ", " << second.error() << ")");
    ULONGLONG at = position(unit, TVKD_IOCTL_WAVE_OUT_GET_POSITION);
    check(at == 4 * kFrames, Text("the play position is at the end of both: ")
                                 << static_cast<unsigned long>(at));

    // What the unit played from the open on: silence, the frames, silence. A
    // write comes back once its last frames are in the unit's transfers, so
    // the last of them may still be on their way to the unit.
    static BYTE played[kFrameBytes * 60000];
    LONG bytes = 0, frames = 0, begin = 0, at_frame = 0;
    ULONG matched = 0;
    bool silenceAfter = false;
    int32_t gotLeft = 0, gotRight = 0;
    auto silent = [&](LONG k) {
        return unit_model::GetSample(played + kFrameBytes * k) == 0 &&
               unit_model::GetSample(played + kFrameBytes * k + 3) == 0;
    };
    wait_for([&] {
        bytes = read_whole_log(bus, plug, kBusPlayed, playedFrom, 1, played, sizeof played);
        frames = bytes / static_cast<LONG>(kFrameBytes);
        at_frame = 0;
        while (at_frame < frames && silent(at_frame)) {
            ++at_frame;
        }
        begin = at_frame;
        matched = 0;
        while (at_frame < frames && matched < kFrames &&
               unit_model::GetSample(played + kFrameBytes * at_frame) == out_left(matched) * 256 &&
               unit_model::GetSample(played + kFrameBytes * at_frame + 3) == out_right(matched) * 256) {
            ++at_frame;
            ++matched;
        }
        silenceAfter = at_frame < frames && silent(at_frame);
        gotLeft = at_frame < frames ? unit_model::GetSample(played + kFrameBytes * at_frame) : 0;
        gotRight = at_frame < frames ? unit_model::GetSample(played + kFrameBytes * at_frame + 3) : 0;
        // Done once something other than the stream's next frame was played.
        return at_frame < frames;
    });
    check(bytes > 0 && matched == kFrames && silenceAfter,
          Text("the unit played the ")
              << kFrames << " frames in order, whole, from its frame " << begin << ": "
              << static_cast<unsigned long>(matched) << " matched, then "
              << Text().hex(static_cast<ULONG>(gotLeft)) << " " << Text().hex(static_cast<ULONG>(gotRight))
              << " (of " << frames << " logged)");
    check(stream_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE) == ERROR_SUCCESS, "the wave-out stream closes");
}

// A recorded 16-bit stereo frame k of the memory is the capture signal's frame
// at the index.
bool records_capture(const BYTE* memory, ULONG k, ULONGLONG index) {
    int16_t left, right;
    memcpy(&left, memory + 4 * k, 2);
    memcpy(&right, memory + 4 * k + 2, 2);
    return left == static_cast<int16_t>(unit_model::CaptureSample(0, index) >> 8) &&
           right == static_cast<int16_t>(unit_model::CaptureSample(1, index) >> 8);
}

// The capture signal's index of the memory's first frames, within the
// second before the limit; -1 when there is none.
LONGLONG capture_index(const BYTE* memory, ULONGLONG limit) {
    for (ULONGLONG index = limit > 44100 ? limit - 44100 : 0; index < limit; ++index) {
        if (records_capture(memory, 0, index) && records_capture(memory, 1, index + 1) &&
            records_capture(memory, 2, index + 2)) {
            return static_cast<LONGLONG>(index);
        }
    }
    return -1;
}

// Frames of the memory that hold the capture signal on from the index.
ULONG capture_run(const BYTE* memory, ULONG frames, ULONGLONG index) {
    ULONG k = 0;
    while (k < frames && records_capture(memory, k, index + k)) {
        ++k;
    }
    return k;
}

// A recording into two buffers: both stay pending until filled, come back in
// order, hold the unit's capture signal in its 16-bit form without a frame
// lost or repeated, across the two; the position counts the bytes recorded.
void wave_in_cases(TestBus& bus, ULONG plug, HANDLE unit) {
    int32_t result = open_stream(unit, TVKD_IOCTL_WAVE_IN_OPEN);
    check(result == 1, Text("the wave-in stream opens: Result ") << result);
    static BYTE firstMemory[4000], secondMemory[8000];
    WaveBufferRequest firstRecord = buffer_record(sizeof firstMemory, 0x333);
    WaveBufferRequest secondRecord = buffer_record(sizeof secondMemory, 0x444);
    Pending first, second;
    DWORD firstSent = first.send(unit, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, &firstRecord, sizeof firstRecord,
                                 firstMemory, sizeof firstMemory);
    DWORD secondSent = second.send(unit, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, &secondRecord, sizeof secondRecord,
                                   secondMemory, sizeof secondMemory);
    Sleep(20);  // (not a wait for anything: a recording not started fills nothing, however long)
    check(firstSent == ERROR_IO_PENDING && secondSent == ERROR_IO_PENDING && !first.completed(),
          Text("both recording buffers are pending before the start (errors ")
              << firstSent << ", " << secondSent << ")");
    check(stream_control(unit, TVKD_IOCTL_WAVE_IN_START) == ERROR_SUCCESS, "the recording starts");
    bool secondDone = second.finish();
    bool firstBefore = first.completed();
    bool bothDone = secondDone && first.finish();
    check(bothDone && first.error() == ERROR_SUCCESS && second.error() == ERROR_SUCCESS && firstBefore,
          Text("both recording buffers come back filled, in order (errors ")
              << first.error() << ", " << second.error() << ")");
    BusUnitState state;
    unit_state(bus, plug, &state);
    LONGLONG index = capture_index(firstMemory, state.CaptureIndex);
    ULONG firstRun = index < 0 ? 0 : capture_run(firstMemory, sizeof firstMemory / 4, index);
    ULONG secondRun = index < 0 ? 0 : capture_run(secondMemory, sizeof secondMemory / 4, index + firstRun);
    check(index >= 0 && firstRun == sizeof firstMemory / 4 && secondRun == sizeof secondMemory / 4,
          Text("the buffers hold the capture signal from its frame ")
              << static_cast<long>(index) << ": " << static_cast<unsigned long>(firstRun) << " and "
              << static_cast<unsigned long>(secondRun) << " frames in a row");
    ULONGLONG recorded = position(unit, TVKD_IOCTL_WAVE_IN_GET_POSITION);
    check(recorded >= sizeof firstMemory + sizeof secondMemory,
          Text("the recording position counts at least both buffers: ")
              << static_cast<unsigned long>(recorded));
    WaveInStopRequest stop = {};
    check(request(unit, TVKD_IOCTL_WAVE_IN_STOP, &stop, sizeof stop) == ERROR_SUCCESS, "the recording stops");
    check(stream_control(unit, TVKD_IOCTL_WAVE_IN_CLOSE) == ERROR_SUCCESS, "the wave-in stream closes");
}

// Note-on packets of the default cable, little-endian words.
uint32_t note_on_packet(ULONG key) { return 0x64009009u | (key << 16); }

// The unit received the packet since the log's index: the frame it came in.
bool midi_out_holds(TestBus& bus, ULONG plug, ULONGLONG from, uint32_t word, ULONG* frame = nullptr) {
    static BusMidiWord words[1024];
    LONG count = read_whole_log(bus, plug, kBusMidiOut, from, sizeof(BusMidiWord),
                                reinterpret_cast<BYTE*>(words), 1024);
    for (LONG i = 0; i < count; ++i) {
        if (words[i].Word == word) {
            if (frame) {
                *frame = words[i].Frame;
            }
            return true;
        }
    }
    return false;
}

// MIDI out: a short message reaches the unit as its packet; after an error
// on the OUT pipe the port goes on.
void midi_out_cases(TestBus& bus, ULONG plug, HANDLE unit) {
    LONG open[3] = {};
    DWORD error = request(unit, TVKD_IOCTL_MIDI_OUT_OPEN, open, sizeof open);
    check(error == ERROR_SUCCESS && open[0] == 1, Text("the MIDI-out port opens (error ") << error << ")");
    ULONGLONG from = log_total(bus, plug, kBusMidiOut);
    BusUnitState sending, seen;
    unit_state(bus, plug, &sending);
    LONG note[5] = {0, 0, 0, 0, 0x643C90};
    error = request(unit, TVKD_IOCTL_MIDI_OUT_SHORT, note, sizeof note);
    ULONG frame = 0;
    bool arrived = wait_for([&] { return midi_out_holds(bus, plug, from, note_on_packet(0x3C), &frame); });
    unit_state(bus, plug, &seen);
    check(error == ERROR_SUCCESS && note[3] == 0 && arrived && frame > sending.Frame && frame <= seen.Frame,
          Text("a note-on reaches the unit as packet 0x643C9009 in frame ")
              << static_cast<unsigned long>(frame) << ", after its request's "
              << static_cast<unsigned long>(sending.Frame) << " (error " << error << ", answer " << note[3]
              << ")");

    // An OUT transfer that fails in its time, and one refused at its
    // submission: either way the port sends again after it.
    struct FaultCase {
        const char* name;
        uint32_t refuse;
        ULONG key;
    };
    const FaultCase faults[] = {{"failed", 0, 0x3D}, {"refused", 1, 0x3F}};
    for (const FaultCase& c : faults) {
        BusUnitState before;
        unit_state(bus, plug, &before);
        BusFault fault = {plug, kMidiOutEndpoint, 1, c.refuse,
                          static_cast<int32_t>(0xC0000005)};  // not responding
        bus.script(kBusFault, &fault, sizeof fault);
        LONG failing[5] = {0, 0, 0, 0, static_cast<LONG>(0x640090 | (c.key << 8))};
        request(unit, TVKD_IOCTL_MIDI_OUT_SHORT, failing, sizeof failing);
        BusUnitState state;
        bool failedOnce = wait_for([&] {
            return unit_state(bus, plug, &state) && state.FailedTransfers >= before.FailedTransfers + 1;
        });
        from = log_total(bus, plug, kBusMidiOut);
        bool after = wait_for([&] {
            LONG again[5] = {0, 0, 0, 0, static_cast<LONG>(0x640090 | ((c.key + 1) << 8))};
            request(unit, TVKD_IOCTL_MIDI_OUT_SHORT, again, sizeof again);
            return midi_out_holds(bus, plug, from, note_on_packet(c.key + 1));
        });
        check(failedOnce && after,
              Text("after a ") << c.name << " OUT transfer the port sends again (failed "
                               << static_cast<unsigned long>(state.FailedTransfers - before.FailedTransfers)
                               << ")");
    }
    LONG close[2] = {};
    check(request(unit, TVKD_IOCTL_MIDI_OUT_CLOSE, close, sizeof close) == ERROR_SUCCESS,
          "the MIDI-out port closes");
}

// MIDI in: the driver's bulk reads take what the unit sends, in bursts of
// several packets. (A listener cannot be opened under wine: the driver
// references the listener's event through the request's user-mode handle,
// which wine's kernel layer does not resolve.)
void midi_in_cases(TestBus& bus, ULONG plug) {
    for (ULONG burst = 1; burst <= 3; ++burst) {
        BusMidiIn input = {plug, 8 * burst, {}};
        for (ULONG i = 0; i < 2 * burst; ++i) {
            const BYTE packet[4] = {0x09, 0x90, static_cast<BYTE>(0x40 + i), 0x7F};
            memcpy(input.Bytes + 4 * i, packet, sizeof packet);
        }
        bool sent = bus.script(kBusMidiIn, &input, sizeof input);
        BusUnitState state;
        bool taken = wait_for([&] { return unit_state(bus, plug, &state) && state.MidiInQueued == 0; });
        check(sent && taken, Text("the driver reads the unit's ")
                                 << 2 * burst << " MIDI packets ("
                                 << static_cast<unsigned long>(state.MidiInQueued) << " bytes left)");
    }
}

// CancelIo ends pending requests as aborted: a long wave-out write being
// played and a recording buffer of a stream not started.
void cancel_cases(HANDLE unit) {
    static int16_t samples[2 * 44100 * 4];  // four seconds
    for (ULONG k = 0; k < 44100 * 4; ++k) {
        samples[2 * k] = out_left(k);
        samples[2 * k + 1] = out_right(k);
    }
    check(open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN) == 1 && open_stream(unit, TVKD_IOCTL_WAVE_IN_OPEN) == 1,
          "wave-out and wave-in open for the cancel");
    WaveBufferRequest writeRecord = buffer_record(sizeof samples, 0x555);
    static BYTE memory[4000];
    WaveBufferRequest readRecord = buffer_record(sizeof memory, 0x666);
    Pending write, record;
    DWORD writeSent = write.send(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &writeRecord, sizeof writeRecord, samples,
                                 sizeof samples);
    DWORD recordSent = record.send(unit, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, &readRecord, sizeof readRecord,
                                   memory, sizeof memory);
    bool playing = wait_for([&] { return position(unit, TVKD_IOCTL_WAVE_OUT_GET_POSITION) > 0; });
    check(writeSent == ERROR_IO_PENDING && recordSent == ERROR_IO_PENDING && playing,
          "a four-second write plays and a recording buffer waits, both pending");
    CancelIo(unit);
    bool ended = write.finish();
    ended = record.finish() && ended;
    check(ended && write.error() == ERROR_OPERATION_ABORTED && record.error() == ERROR_OPERATION_ABORTED,
          Text("CancelIo ends both as aborted (errors ") << write.error() << ", " << record.error() << ")");
    // The stream goes on: a short write after a reset plays and comes back.
    stream_control(unit, TVKD_IOCTL_WAVE_OUT_RESET);
    WaveBufferRequest shortRecord = buffer_record(4 * 500, 0x777);
    Pending again;
    again.send(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &shortRecord, sizeof shortRecord, samples, 4 * 500);
    bool played = again.finish();
    check(played && again.error() == ERROR_SUCCESS,
          Text("after the cancel a new write plays and comes back (error ") << again.error() << ")");
    check(stream_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE) == ERROR_SUCCESS &&
              stream_control(unit, TVKD_IOCTL_WAVE_IN_CLOSE) == ERROR_SUCCESS,
          "both streams close after the cancel");
}

// A process that exits with a write and a recording buffer pending: while it
// lives its streams are taken; once it has gone both open again here.
void process_exit_cases(HANDLE unit) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kChildReady);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kChildGo);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t command[MAX_PATH + 16];
    int length = 0;
    command[length++] = L'"';
    for (const wchar_t* at = path; *at && length < MAX_PATH; ++at) {
        command[length++] = *at;
    }
    const wchar_t tail[] = L"\" child";
    for (const wchar_t* at = tail; *at; ++at) {
        command[length++] = *at;
    }
    command[length] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    bool started =
        CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    HANDLE waits[2] = {ready, child.hProcess};
    bool childReady = started && WaitForMultipleObjects(2, waits, FALSE, kWaitMs) == WAIT_OBJECT_0;
    check(childReady, "a second process opens the unit and leaves a write and a recording buffer pending");
    int32_t taken = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
    check(taken != 1, Text("while it lives its wave-out stream is taken: Result ") << taken);
    SetEvent(go);
    bool exited = started && WaitForSingleObject(child.hProcess, kWaitMs) == WAIT_OBJECT_0;
    DWORD code = 1;
    if (started) {
        GetExitCodeProcess(child.hProcess, &code);
    }
    check(exited && code == 0, Text("it exits with its requests pending (exit code ") << code << ")");
    int32_t out = -1, in = -1;
    bool reopened = wait_for([&] {
        out = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
        return out == 1;
    });
    in = open_stream(unit, TVKD_IOCTL_WAVE_IN_OPEN);
    check(reopened && in == 1, Text("once it has gone both streams open here: Results ")
                                   << out << ", " << in);
    stream_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE);
    stream_control(unit, TVKD_IOCTL_WAVE_IN_CLOSE);
    if (started) {
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(ready);
    CloseHandle(go);
}

// An error burst on the capture and short capture packets while a stream is
// open: the unit goes on streaming, and a write still plays and comes back.
void fault_cases(TestBus& bus, ULONG plug, HANDLE unit) {
    int32_t result = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
    BusUnitState before;
    unit_state(bus, plug, &before);
    BusFault burst = {plug, kCaptureEndpoint, 3, 0, static_cast<int32_t>(0xC0000005)};
    BusShortCapture shortPackets = {plug, 30, 20};
    bool scripted = bus.script(kBusFault, &burst, sizeof burst) &&
                    bus.script(kBusShortCapture, &shortPackets, sizeof shortPackets);
    BusUnitState after;
    bool failed3 = wait_for(
        [&] { return unit_state(bus, plug, &after) && after.FailedTransfers >= before.FailedTransfers + 3; });
    BusUnitState now = after;
    bool resumed = failed3 && wait_for([&] {
                       return unit_state(bus, plug, &now) && now.CapturePackets >= after.CapturePackets + 200;
                   });
    check(scripted && failed3 && resumed,
          Text("after three failed capture transfers and 30 short packets the capture runs on (failed ")
              << static_cast<unsigned long>(after.FailedTransfers - before.FailedTransfers)
              << ", capture packets " << static_cast<unsigned long>(before.CapturePackets) << " then "
              << static_cast<unsigned long>(now.CapturePackets) << ", pending "
              << static_cast<unsigned long>(now.PendingIso) << ")");
    static int16_t samples[2 * 800];
    for (ULONG k = 0; k < 800; ++k) {
        samples[2 * k] = out_left(k);
        samples[2 * k + 1] = out_right(k);
    }
    WaveBufferRequest record = buffer_record(sizeof samples, 0x888);
    Pending write;
    write.send(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &record, sizeof record, samples, sizeof samples);
    bool played = write.finish();
    check(result == 1 && played && write.error() == ERROR_SUCCESS,
          Text("after the faults a write plays and comes back (error ") << write.error() << ")");
    stream_control(unit, TVKD_IOCTL_WAVE_OUT_CLOSE);
}

// A unit pulled with a handle open and a recording buffer pending: the
// buffer comes back, the handle still answers the configuration and refuses
// a new stream, and the unit's transfers all ended.
void unplug_cases(TestBus& bus) {
    ULONG plug = 0, started = 1;
    bool plugged = bus.plug(&plug, &started);
    check(plugged && started == 0, Text("a second unit plugs: plug ")
                                       << plug << ", status " << Text().hex(started));
    DWORD error = 0;
    HANDLE unit = open_plugged_unit(2, &error);
    check(unit != INVALID_HANDLE_VALUE, Text("it opens as unit 2 (error ") << error << ")");
    if (unit == INVALID_HANDLE_VALUE) {
        return;
    }
    open_stream(unit, TVKD_IOCTL_WAVE_IN_OPEN);
    static BYTE memory[400000];
    WaveBufferRequest record = buffer_record(sizeof memory, 0x999);
    Pending pending;
    DWORD sent =
        pending.send(unit, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, &record, sizeof record, memory, sizeof memory);
    stream_control(unit, TVKD_IOCTL_WAVE_IN_START);
    ULONG removal = 1;
    bool unplugged = bus.unplug(plug, &removal, true);
    check(sent == ERROR_IO_PENDING && unplugged && removal == 0,
          Text("pulled with a recording buffer pending: removal status ") << Text().hex(removal));
    bool ended = pending.finish();
    check(ended && pending.error() != ERROR_SUCCESS, Text("the pending buffer comes back with an error: ")
                                                         << pending.error());
    // A new open of the removed unit is refused, which wine does not report:
    // it gives the program a handle and sends its close, which must not take
    // the open handle's share of the unit.
    DWORD refusal = 0;
    HANDLE second = tvkd_wine::open_unit(2, &refusal);
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    bus.barrier();
    LONG config[9] = {};
    error = request(unit, TVKD_IOCTL_GET_CONFIG, config, sizeof config);
    check(error == ERROR_SUCCESS && config[8] == 1,
          Text("the removed unit's handle still answers the configuration (error ") << error << ")");
    int32_t refused = open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN);
    check(refused != 1, Text("... and opens no stream: Result ") << refused);
    CloseHandle(unit);
}

void run() {
    TestBus bus;
    check(bus.open(), "the test bus opens");
    if (!bus.open()) {
        return;
    }
    ULONG plug = 0, started = 1;
    bool plugged = bus.plug(&plug, &started);
    check(plugged && plug == 1 && started == 0, Text("plug 1 starts its unit: status ")
                                                    << Text().hex(started));
    DWORD error = 0;
    HANDLE unit = open_plugged_unit(1, &error);
    check(unit != INVALID_HANDLE_VALUE, Text("unit 1 opens (error ") << error << ")");
    if (unit == INVALID_HANDLE_VALUE) {
        return;
    }
    streaming_cases(bus, plug, unit);
    wave_out_cases(bus, plug, unit);
    wave_in_cases(bus, plug, unit);
    midi_out_cases(bus, plug, unit);
    midi_in_cases(bus, plug);
    cancel_cases(unit);
    process_exit_cases(unit);
    fault_cases(bus, plug, unit);
    CloseHandle(unit);
    unplug_cases(bus);
}

// The second process: opens unit 1, leaves a four-second write and a
// recording buffer pending, says so, and exits when told.
void child_main() {
    DWORD error = 0;
    HANDLE unit = open_plugged_unit(1, &error);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildReady);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, kChildGo);
    if (unit == INVALID_HANDLE_VALUE || !ready || !go || open_stream(unit, TVKD_IOCTL_WAVE_OUT_OPEN) != 1 ||
        open_stream(unit, TVKD_IOCTL_WAVE_IN_OPEN) != 1) {
        ExitProcess(2);
    }
    static int16_t samples[2 * 44100 * 4];
    static BYTE memory[4000];
    static OVERLAPPED writing = {}, recording = {};
    writing.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    recording.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaveBufferRequest writeRecord = buffer_record(sizeof samples, 1);
    WaveBufferRequest readRecord = buffer_record(sizeof memory, 2);
    DWORD bytes;
    bool pending = !DeviceIoControl(unit, TVKD_IOCTL_WAVE_OUT_WRITE, &writeRecord, sizeof writeRecord,
                                    samples, sizeof samples, &bytes, &writing) &&
                   GetLastError() == ERROR_IO_PENDING &&
                   !DeviceIoControl(unit, TVKD_IOCTL_WAVE_IN_ADD_BUFFER, &readRecord, sizeof readRecord,
                                    memory, sizeof memory, &bytes, &recording) &&
                   GetLastError() == ERROR_IO_PENDING;
    if (!pending) {
        ExitProcess(3);
    }
    SetEvent(ready);
    WaitForSingleObject(go, kWaitMs);
    ExitProcess(0);
}

// The program's arguments name the child when they end in " child".
bool is_child() {
    const wchar_t* line = GetCommandLineW();
    int length = 0;
    while (line[length]) {
        ++length;
    }
    const wchar_t tail[] = L" child";
    constexpr int tailLength = sizeof tail / sizeof tail[0] - 1;
    if (length < tailLength) {
        return false;
    }
    for (int i = 0; i < tailLength; ++i) {
        if (line[length - tailLength + i] != tail[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The entry point: no C runtime starts the program.
extern "C" void StreamMain() {
    if (is_child()) {
        child_main();
    }
    run();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
