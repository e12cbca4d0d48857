// The transfer cycle on the unit: every capture answered by a playback
// transfer of exactly its frames, at every BufSize and a drifting rate; short
// packets; the mix of the output clients; the start-up's alignment at every
// distance; and a unit without capture paced by arithmetic.
#include <algorithm>

#include "windows/kernel/device_context.h"
#include "windows/kernel/tests/stream_test.h"

namespace tvkd_test {
namespace {

// The played frames of a transfer, as the unit took its packets.
std::vector<std::pair<int32_t, int32_t>> played_frames(const std::vector<winsim::PlayedPacket>& played,
                                                       const winsim::TransferRecord& transfer) {
    std::vector<std::pair<int32_t, int32_t>> frames;
    for (const winsim::PlayedPacket& packet : played) {
        if (packet.endpoint != kPlaybackEndpoint || packet.frame < transfer.start_frame ||
            packet.frame >= transfer.start_frame + transfer.packet_lengths.size()) {
            continue;
        }
        for (ULONG k = 0; k < packet.frames(); ++k) {
            frames.emplace_back(packet.sample(k, 0), packet.sample(k, 1));
        }
    }
    return frames;
}

// Each played transfer starts where the one before it ended.
void expect_gapless(std::vector<winsim::TransferRecord> transfers, const char* what) {
    std::erase_if(transfers, [](const auto& t) { return t.refused || t.held || t.status != STATUS_SUCCESS; });
    std::sort(transfers.begin(), transfers.end(),
              [](const auto& a, const auto& b) { return a.start_frame < b.start_frame; });
    for (size_t i = 1; i < transfers.size(); ++i) {
        ASSERT_EQ(transfers[i].start_frame,
                  transfers[i - 1].start_frame + transfers[i - 1].packet_lengths.size())
            << what << " transfer " << i;
    }
}

class CycleTest : public StreamTest {
  protected:
    // The tool's event lines of the clock's run.
    std::vector<std::string> clock_events(int64_t ms) {
        kernel().advance_settled(ms * winsim::kMillisecond);
        return session_->take_events();
    }
};

TEST_F(CycleTest, ACaptureOf133FramesIsAnswered44_44_45) {
    plug_unit();
    set_buf_size(4);  // 3 ms
    ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 1000, -1000)), 1);
    clock(300);
    int answered = 0;
    for (const Cycle& cycle : cycles()) {
        if (cycle.answer && counted_frames(cycle.capture) == 133) {
            EXPECT_EQ(cycle.answer->packet_lengths, (std::vector<ULONG>{264, 264, 270}));
            ++answered;
        }
    }
    // At 44.1 frames a millisecond, three transfers in ten carry a 45-frame packet.
    EXPECT_GT(answered, 20);
    detach(ClientKind::Play);
}

// Ten seconds at each BufSize (a case each, as they take long under the
// thread sanitizer), and with the unit's clock drifting either way.
class CycleRunTest : public CycleTest, public ::testing::WithParamInterface<LONG> {};

TEST_P(CycleRunTest, TenSecondsAtADriftingRate) {
    LONG bufSize = GetParam();
    for (uint64_t millihertz : {44100000u, 44112500u, 44087500u}) {
        SCOPED_TRACE(std::to_string(millihertz) + " mHz");
        restart({});
        struct Watch {
            std::mutex mutex;
            LONG in_flight = 0;
            std::vector<LONG> at_completions;  // captures in flight after each routine
        };
        auto watch = std::make_shared<Watch>();
        winsim::UsbUnitOptions options;
        options.on_transfer = [watch](const winsim::TransferEvent& e) {
            if (!e.in) {
                return;
            }
            std::lock_guard<std::mutex> lock(watch->mutex);
            if (e.phase == winsim::TransferEvent::Submitted) {
                ++watch->in_flight;
            } else if (e.phase == winsim::TransferEvent::Completing) {
                --watch->in_flight;
            } else if (e.phase == winsim::TransferEvent::Completed && e.status == STATUS_SUCCESS) {
                watch->at_completions.push_back(watch->in_flight);
            }
        };
        plug_unit(options);
        set_buf_size(bufSize);
        unit().set_capture_rate(millihertz);
        ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 1000, -1000)), 1);
        clock(10000);
        detach(ClientKind::Play);  // the transfers in flight end, and are recorded
        std::vector<Cycle> all = cycles();
        LONG transfer = kBufSizeTable.Milliseconds[bufSize];
        ASSERT_GT(all.size(), static_cast<size_t>(9000 / transfer));
        size_t unanswered = 0;
        for (const Cycle& cycle : all) {
            if (cycle.capture.status != STATUS_SUCCESS) {
                continue;  // cancelled at the end
            }
            if (!cycle.answer) {
                ++unanswered;
                continue;
            }
            if (cycle.answer->status != STATUS_SUCCESS) {
                continue;  // cancelled at the end, its packets unplayed
            }
            ASSERT_EQ(carried_frames(*cycle.answer), counted_frames(cycle.capture));
        }
        EXPECT_EQ(unanswered, 0u);  // the start-up answers with silence
        std::vector<winsim::TransferRecord> captures;
        for (const Cycle& cycle : all) {
            captures.push_back(cycle.capture);
        }
        expect_gapless(captures, "capture");
        expect_gapless(playbacks(), "playback");
        std::lock_guard<std::mutex> lock(watch->mutex);
        LONG expected = kBufSizeTable.InFlight[bufSize];
        EXPECT_EQ(std::count(watch->at_completions.begin(), watch->at_completions.end(), expected),
                  static_cast<std::ptrdiff_t>(watch->at_completions.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(BufSizes, CycleRunTest, ::testing::Range(LONG{0}, LONG{kBufSizeCount}),
                         [](const ::testing::TestParamInfo<LONG>& info) {
                             return "BufSize" + std::to_string(info.param);
                         });

// A capture packet below half a millisecond's frames counts as a millisecond
// of silence; from 22 frames on it is a packet.
TEST_F(CycleTest, ShortPacketsCountAsAMillisecondOfSilence) {
    struct Case {
        ULONG bytes;
        LONG counted;
        bool silent;
    };
    for (Case c : {Case{0, 44, true}, Case{120, 44, true}, Case{126, 44, true}, Case{132, 22, false}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        restart({});
        plug_unit();
        set_buf_size(4);
        unit().set_capture_data(capture_frames(64, 0x123456, -0x10000));
        constexpr uint64_t kShortFrame = 40;
        unit().set_capture_length(kShortFrame, c.bytes);
        ASSERT_EQ(attach_rec(10000), 1);
        clock(100);
        std::vector<Cycle> all = cycles();
        std::vector<uint8_t> recorded = session_->recorded(1);
        detach(ClientKind::Rec);
        // The capture holding the short packet, and what was recorded before it.
        LONG before = 0;
        bool found = false;
        for (size_t i = 1; i < all.size() && !found; ++i) {  // the first is the start-up's
            const Cycle& cycle = all[i];
            ASSERT_TRUE(cycle.answer);
            if (kShortFrame >= cycle.capture.start_frame + 3) {
                before += counted_frames(cycle.capture);
                continue;
            }
            found = true;
            ULONG packet = static_cast<ULONG>(kShortFrame - cycle.capture.start_frame);
            ASSERT_EQ(cycle.capture.packet_lengths[packet], c.bytes);
            LONG others = 0;
            for (ULONG p = 0; p < 3; ++p) {
                if (p != packet) {
                    others += static_cast<LONG>(cycle.capture.packet_lengths[p] / 6);
                }
            }
            EXPECT_EQ(carried_frames(*cycle.answer), others + c.counted);
            for (ULONG p = 0; p < packet; ++p) {
                before += static_cast<LONG>(cycle.capture.packet_lengths[p] / 6);
            }
        }
        ASSERT_TRUE(found);
        // The recording: captured frames everywhere but the silent millisecond.
        std::vector<size_t> silent;
        for (size_t k = 0; k * 6 < recorded.size() && k < 4000; ++k) {
            bool zero = std::all_of(recorded.begin() + static_cast<std::ptrdiff_t>(k * 6),
                                    recorded.begin() + static_cast<std::ptrdiff_t>(k * 6 + 6),
                                    [](uint8_t b) { return b == 0; });
            if (zero) {
                silent.push_back(k);
            }
        }
        if (c.silent) {
            ASSERT_EQ(silent.size(), 44u);
            EXPECT_EQ(silent.front(), static_cast<size_t>(before));
            EXPECT_EQ(silent.back(), static_cast<size_t>(before + 43));
        } else {
            EXPECT_TRUE(silent.empty());
        }
    }
}

// The output clients' mix: the first that reads gives the samples, the next
// adds; a sum beyond full scale is clamped; no client that reads gives zeros.
TEST_F(CycleTest, OutputClientsAreMixedAndClamped) {
    struct Pair {
        int16_t left, right;
    };
    struct Case {
        const char* name;
        std::optional<Pair> pin;
        bool pin_running;
        std::optional<Pair> ds;
        std::pair<int32_t, int32_t> expected;
    };
    const Case cases[] = {
        {"summed", Pair{0x1000, -0x0800}, true, Pair{0x0800, -0x0400}, {0x180000, -0x0C0000}},
        {"clamped both ways", Pair{0x6000, -0x6000}, true, Pair{0x3000, -0x3000}, {0x7FFFFF, -0x800000}},
        {"a pin not running lets the next client read",
         Pair{0x1000, 0x1000},
         false,
         Pair{0x0800, -0x0400},
         {0x080000, -0x040000}},
        {"one client", Pair{-0x8000, 0x7FFF}, true, std::nullopt, {-0x800000, 0x7FFF00}},
        {"no client", std::nullopt, true, std::nullopt, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart({});
        plug_unit();
        set_buf_size(4);
        if (c.pin) {
            ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, c.pin->left, c.pin->right)), 1);
            if (!c.pin_running) {
                engine()->PlaybackPin.SetRunning(0);
            }
        }
        if (c.ds) {
            attach(ClientKind::Ds, constant_frames(441, c.ds->left, c.ds->right));
        }
        if (!c.pin && !c.ds) {
            ASSERT_EQ(attach_rec(1000), 1);  // the streams run for a recording alone
        }
        clock(100);
        std::vector<winsim::PlayedPacket> played = unit().played();
        std::vector<Cycle> all = cycles();
        size_t checked = 0;
        for (size_t i = 2; i < all.size(); ++i) {  // after the start-up
            if (!all[i].answer) {
                continue;
            }
            for (const auto& frame : played_frames(played, *all[i].answer)) {
                ASSERT_EQ(frame, c.expected);
                ++checked;
            }
        }
        EXPECT_GT(checked, 1000u);
        session_->detach_client(1, ClientKind::Play);
        session_->detach_client(1, ClientKind::Ds);
        session_->detach_client(1, ClientKind::Rec);
    }
}

// The start-up at every distance D of the first playback transfer's frame
// from the first capture transfer's, in both orders of their completions
// where both can come in one frame. Per capture completion: 's' answered by
// silence, '-' not answered, 'a' answered by the alignment transfer, 'n'
// processed and answered with its mix.
TEST_F(CycleTest, StartupAlignsThePlaybackStreamAtEveryDistance) {
    using Order = winsim::UsbUnit::FrameOrder;
    struct Case {
        const char* name;
        ULONG capture_latency, playback_latency;
        Order order;
        const char* answers;
        int aligned_at;
        LONG distance;  // as the engine computed it then
    };
    const Case cases[] = {
        {"D = 5", 2, 7, Order::Submission, "ss-an", 3, 2},
        {"D = T, capture first in a frame", 2, 5, Order::InFirst, "ss-n", 2, 3},
        {"D = T, playback first in a frame", 2, 5, Order::OutFirst, "s-n", 1, 3},
        {"D = 1", 2, 3, Order::Submission, "san", 1, 1},
        {"D = 0, capture first in a frame", 2, 2, Order::InFirst, "sn", 1, 0},
        {"D = 0, playback first in a frame", 2, 2, Order::OutFirst, "n", 0, 0},
        // Playback ahead of capture: aligned as it is, never an alignment
        // transfer of more packets than a transfer holds.
        {"D = -3", 5, 2, Order::Submission, "n", 0, -3},
    };
    constexpr LONG kTransfer = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart({});
        plug_unit();
        set_buf_size(4);
        unit().set_start_latency(kCaptureEndpoint, c.capture_latency);
        unit().set_start_latency(kPlaybackEndpoint, c.playback_latency);
        unit().set_frame_order(c.order);
        ASSERT_EQ(attach(ClientKind::Play, constant_frames(441, 0x1000, 0x1000)), 1);
        std::vector<std::string> events = clock_events(60);
        auto aligned = std::find_if(events.begin(), events.end(),
                                    [](const std::string& line) { return line.rfind("aligned 1 ", 0) == 0; });
        ASSERT_NE(aligned, events.end());
        EXPECT_EQ(*aligned,
                  "aligned 1 D=" + std::to_string(c.distance) + " at=" + std::to_string(c.aligned_at));
        EXPECT_EQ(startup_state(), kAligned);
        detach(ClientKind::Play);
        std::vector<winsim::PlayedPacket> played = unit().played();
        std::vector<Cycle> all = cycles();
        std::string seen;
        // The transfers the stop cancelled, unplayed.
        std::erase_if(all, [](const Cycle& cycle) {
            return cycle.capture.status != STATUS_SUCCESS ||
                   (cycle.answer && cycle.answer->status != STATUS_SUCCESS);
        });
        for (size_t i = 0; i < all.size(); ++i) {
            const Cycle& cycle = all[i];
            char kind = '-';
            if (cycle.answer) {
                std::vector<std::pair<int32_t, int32_t>> frames = played_frames(played, *cycle.answer);
                bool silent = !frames.empty() && frames.front() == std::make_pair(0, 0);
                kind = static_cast<LONG>(cycle.answer->packet_lengths.size()) < kTransfer ? 'a'
                       : silent                                                           ? 's'
                                                                                          : 'n';
            }
            if (i < std::string(c.answers).size()) {
                seen += kind;
                continue;
            }
            ASSERT_EQ(kind, 'n') << i;
        }
        EXPECT_EQ(seen, c.answers);
        for (size_t i = 0; i < all.size(); ++i) {
            if (!all[i].answer) {
                continue;
            }
            LONG packets = static_cast<LONG>(all[i].answer->packet_lengths.size());
            // The alignment transfer: floor(F x P / T) frames over P = T - D packets.
            EXPECT_EQ(carried_frames(*all[i].answer), counted_frames(all[i].capture) * packets / kTransfer)
                << i;
        }
        // Once aligned, every answer keeps its distance from its capture.
        std::optional<int64_t> offset;
        for (size_t i = std::string(c.answers).size(); i < all.size(); ++i) {
            int64_t d = static_cast<int64_t>(all[i].answer->start_frame) - all[i].capture.start_frame;
            if (!offset) {
                offset = d;
            }
            EXPECT_EQ(d, *offset) << i;
        }
        expect_gapless(playbacks(), "playback");
    }
}

// A unit without capture: each playback completion is answered with the
// frames of its packets by arithmetic, 44 and every tenth 45.
TEST_F(CycleTest, WithoutCaptureTheRateRemainderPacesPlayback) {
    plug_unit();
    for (LONG bufSize : {4, 7}) {
        SCOPED_TRACE("BufSize " + std::to_string(bufSize));
        set_buf_size(bufSize);
        SettingsLink config = device_->Settings;
        config.Layout.HasCapture = 0;
        config.Layout.SingleDirection = 1;
        auto paced = std::make_unique<StreamingEngine>();
        paced->Initialize(&device_->AudioEndpoints[0], nullptr, &config, &device_->TimerResolution, 0);
        paced->Device = device_;
        ASSERT_EQ(StartStreams(paced.get()), 1);
        EXPECT_EQ(paced->StartupState, kAligned);
        clock(400);
        std::vector<winsim::TransferRecord> transfers = playbacks();
        StopStreams(paced.get());
        ASSERT_GT(transfers.size(), 30u);
        LONG transfer = kBufSizeTable.Milliseconds[bufSize];
        // Ten transfers of T packets after the initial ones: 10 x T x 44.1 frames.
        LONG frames = 0;
        for (size_t i = 10; i < 20; ++i) {
            EXPECT_EQ(transfers[i].packet_lengths.size(), static_cast<size_t>(transfer));
            frames += carried_frames(transfers[i]);
        }
        EXPECT_EQ(frames, 441 * transfer);
        if (transfer == 10) {
            for (size_t i = 0; i < 20; ++i) {
                EXPECT_EQ(carried_frames(transfers[i]), 441) << i;  // ten packets carry 441 frames
            }
        }
        expect_gapless(transfers, "playback");
        unit().take_transfers();
        unit().take_played();
    }
}

}  // namespace
}  // namespace tvkd_test
