// The isochronous cycle under what the bus may do: capture packets of any
// length (beyond their room too), failing frames on either pipe, playback
// stalls, refused submissions, either stream starting first by any distance,
// a drifting capture clock, completions of one frame in any order, the
// watchdog's resynchronisations and the playback client coming and going,
// at any BufSize, with a recording pin and a DirectSound client beside the
// playback pin. No lock is held across a send and nothing is left once the
// clients detach (the stand-in's part); every answer carries the frames its
// capture counted (over the packets it has), every played packet whole
// frames within a packet's room, the send queue empty whenever the threads
// settle and the recording's buffer written only inside.
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/sim/usb/bus.h"

namespace {

using tvkd_fuzz::check;
using ClientKind = tvkd_sim::Session::ClientKind;

constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr LONG kFrameBytes = 6;
constexpr size_t kMaxOperations = 64;
constexpr size_t kRecordedFrames = 4410;

class Cycle {
  public:
    Cycle(tvkd_sim::Session& session, winsim::UsbUnit& unit, LONG bufSize)
        : session_(session), unit_(unit), transfer_(kBufSizeTable.Milliseconds[bufSize]) {
        DeviceContext* device = session.device(unit.number());
        check(device != nullptr, "the unit did not start");
        engine_ = &device->Engine;
        DriverConfigRequest request{};
        check(ConfigGet(device->Settings.Settings, &request) == STATUS_SUCCESS, "the settings do not read");
        request.Config.BufSize = bufSize;
        check(ConfigSet(&device->Settings, &request) == STATUS_SUCCESS, "the BufSize is refused");
        LONG rate = device->Settings.SampleRate;
        room_ = kFrameBytes * LargestPacketFrames(rate);
        half_ = rate / 1000 / 2;
        millisecond_ = rate / 1000;
    }

    void attach(ClientKind kind, std::vector<uint8_t> bytes) {
        LONG result = 0;
        std::optional<std::string> error = session_.attach_client(
            unit_.number(), kind, tvkd_sim::Session::pcm_format(2, 16), std::move(bytes), true, &result);
        check(!error, "a client does not attach");
        attached_[static_cast<int>(kind)] = true;
    }
    void detach(ClientKind kind) {
        check(!session_.detach_client(unit_.number(), kind), "a client does not detach");
        attached_[static_cast<int>(kind)] = false;
    }
    bool attached(ClientKind kind) const { return attached_[static_cast<int>(kind)]; }

    // The bus frame the clock is at.
    uint64_t frame() { return winsim::UsbBus::of(session_.kernel()).frame(); }
    void advance(int64_t ms) {
        session_.kernel().advance_settled(ms * winsim::kMillisecond);
        session_.take_events();
        check_queue();
    }
    // Timer ticks of the watchdog, as the engine's timer calls it.
    void watchdog(int count) {
        for (int i = 0; i < count; ++i) {
            StreamWatchdog(engine_, TvkdReadUnlocked(&engine_->Running));
        }
        session_.kernel().settle_threads();
        check_queue();
    }

    // Once the clients have detached: the unit's records of both streams.
    void check_transfers() {
        std::vector<winsim::TransferRecord> captures;
        std::vector<winsim::TransferRecord> answers;
        for (const winsim::TransferRecord& record : unit_.transfers()) {
            if (!record.isochronous) {
                continue;
            }
            if (record.endpoint == kCaptureEndpoint) {
                captures.push_back(record);
                continue;
            }
            check(record.packet_lengths.size() <= static_cast<size_t>(transfer_),
                  "a playback transfer holds more packets than a transfer has");
            for (ULONG length : record.packet_lengths) {
                check(length % kFrameBytes == 0, "a played packet is not whole frames");
                check(length <= static_cast<ULONG>(room_), "a played packet is beyond a packet's room");
            }
            if (record.answers && record.status == STATUS_SUCCESS) {
                answers.push_back(record);
            }
        }
        for (const winsim::TransferRecord& answer : answers) {
            check(*answer.answers < captures.size(), "an answer to no capture");
            const winsim::TransferRecord& capture = captures[*answer.answers];
            check(capture.status == STATUS_SUCCESS && !capture.refused, "a failed capture was answered");
            LONG carried = 0;
            for (ULONG length : answer.packet_lengths) {
                carried += static_cast<LONG>(length) / kFrameBytes;
            }
            auto packets = static_cast<LONG>(answer.packet_lengths.size());
            check(carried == counted(capture) * packets / transfer_,
                  "an answer does not carry the frames its capture counted");
        }
    }

  private:
    // The frames the cycle counts for a capture: each packet's received
    // bytes within its room, in whole frames; a short packet a millisecond.
    LONG counted(const winsim::TransferRecord& capture) const {
        LONG total = 0;
        for (ULONG length : capture.packet_lengths) {
            LONG frames = static_cast<LONG>(length < static_cast<ULONG>(room_) ? length : room_) / kFrameBytes;
            total += frames < half_ ? millisecond_ : frames;
        }
        return total;
    }
    void check_queue() {
        SpinLockGuard lock(&engine_->Sends.Lock);
        check(engine_->Sends.Count == 0 && !engine_->Sends.Draining, "a send stayed queued");
    }

    tvkd_sim::Session& session_;
    winsim::UsbUnit& unit_;
    StreamingEngine* engine_ = nullptr;
    LONG transfer_;
    LONG room_ = 0, half_ = 0, millisecond_ = 0;
    bool attached_[3] = {false, false, false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    uint8_t flags = input.byte();
    LONG bufSize = input.byte() % kBufSizeCount;
    ULONG captureLatency = 1 + input.byte() % 8;
    ULONG playbackLatency = 1 + input.byte() % 12;
    auto drift = static_cast<int16_t>(input.byte() | (input.byte() << 8));

    tvkd_sim::Session session;
    winsim::UsbUnit unit = session.plug();
    check(NT_SUCCESS(unit.plug_status()), "the default unit does not start");
    unit.set_start_latency(kCaptureEndpoint, captureLatency);
    unit.set_start_latency(kPlaybackEndpoint, playbackLatency);
    unit.set_capture_rate(44100000 + static_cast<int64_t>(drift));
    unit.set_frame_order(static_cast<winsim::UsbUnit::FrameOrder>((flags >> 2) % 3));
    Cycle cycle(session, unit, bufSize);

    // The faults before the streams start, then the clients and the run.
    std::vector<std::pair<uint8_t, uint32_t>> operations;
    while (!input.empty() && operations.size() < kMaxOperations) {
        uint8_t op = input.byte();
        operations.emplace_back(op, input.word());
    }
    if (flags & 1) {
        cycle.attach(ClientKind::Rec, std::vector<uint8_t>(kRecordedFrames * 4));
    }
    if (flags & 2) {
        cycle.attach(ClientKind::Ds, tvkd_sim::Session::pair_frames(441, 0x2000, -0x2000, 2));
    }
    cycle.attach(ClientKind::Play, tvkd_sim::Session::pair_frames(300, 0x7000, -0x7000, 2));
    for (auto [op, word] : operations) {
        uint64_t at = cycle.frame() + (word & 0xFF);
        uint32_t value = word >> 8;
        switch (op % 8) {
            case 0:
                unit.set_capture_length(at, value % 1024);
                break;
            case 1:
                unit.fail_frames(kCaptureEndpoint, at, 1 + value % 4);
                break;
            case 2:
                unit.fail_frames(kPlaybackEndpoint, at, 1 + value % 4);
                break;
            case 3:
                unit.stall(kPlaybackEndpoint, at, 1 + value % 64);
                break;
            case 4:
                unit.refuse_after_open(value & 1 ? kCaptureEndpoint : kPlaybackEndpoint,
                                       1 + static_cast<int>(value % 40));
                break;
            case 5:
                cycle.advance(1 + value % 64);
                break;
            case 6:
                cycle.watchdog(kWatchdogTicks);
                break;
            default:
                if (cycle.attached(ClientKind::Play)) {
                    cycle.detach(ClientKind::Play);
                } else {
                    cycle.attach(ClientKind::Play, tvkd_sim::Session::pair_frames(300, 0x7000, -0x7000, 2));
                }
                break;
        }
    }
    cycle.advance(40);
    std::vector<uint8_t> recorded = session.recorded(unit.number());
    check(recorded.size() == ((flags & 1) ? kRecordedFrames * 4 : 0), "the recording's buffer changed size");
    for (ClientKind kind : {ClientKind::Play, ClientKind::Ds, ClientKind::Rec}) {
        if (cycle.attached(kind)) {
            cycle.detach(kind);
        }
    }
    cycle.check_transfers();
    tvkd_fuzz::finish(session);
    return 0;
}
