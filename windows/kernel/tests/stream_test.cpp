/*
 * Helpers that let a test drive one streaming unit and then judge its isochronous traffic. The
 * fixture plugs the unit, sets its buffer size and attaches clients, dropping the session's events
 * after each attach or detach. The unit must be plugged first, since the other methods go through
 * the unit and device stored then. Afterwards the bus's transfer records are paired into cycles or
 * sorted into playback order, and the free functions turn packet lengths into frames of 6 bytes.
 */
#include "windows/kernel/tests/stream_test.h"

#include <algorithm>

#include "windows/kernel/settings.h"

namespace tvkd_test {

LONG counted_frames(const winsim::TransferRecord& capture) {
    LONG total = 0;
    for (ULONG length : capture.packet_lengths) {
        // A packet of 264 bytes gives 44 frames; one of 400 is cut to 312 and gives 52.
        LONG frames = static_cast<LONG>(std::min(length, kCaptureStride) / 6);
        // The threshold is 22 frames: 21 or an empty packet counts as 44, while 22 stays 22.
        total += frames < kFramesPerMs / 2 ? kFramesPerMs : frames;
    }
    return total;
}

LONG carried_frames(const winsim::TransferRecord& playback) {
    LONG total = 0;
    for (ULONG length : playback.packet_lengths) {
        total += static_cast<LONG>(length / 6);
    }
    return total;
}

std::vector<uint8_t> constant_frames(size_t frames, int16_t left, int16_t right) {
    return tvkd_sim::Session::pair_frames(frames, left, right, 2);
}

std::vector<uint8_t> capture_frames(size_t frames, int32_t left, int32_t right) {
    return tvkd_sim::Session::pair_frames(frames, left, right, 3);
}

void StreamTest::plug_unit(winsim::UsbUnitOptions options) {
    unit_ = session_->plug(std::move(options));
    ASSERT_EQ(unit_->plug_status(), STATUS_SUCCESS);
    device_ = context_of(unit_->number());
    ASSERT_NE(device_, nullptr);
}

void StreamTest::set_buf_size(LONG bufSize) {
    // Reading the current configuration first keeps the other fields as they are when it is
    // written back.
    DriverConfigRequest request{};
    ASSERT_EQ(ConfigGet(device_->Settings.Settings, &request), STATUS_SUCCESS);
    request.Config.BufSize = bufSize;
    ASSERT_EQ(ConfigSet(&device_->Settings, &request), STATUS_SUCCESS);
    SpinLockGuard lock(&device_->Settings.Settings->Lock);
    ASSERT_EQ(device_->Settings.Settings->Active.BufSize, bufSize) << "a stream runs";
}

LONG StreamTest::attach(ClientKind kind, std::vector<uint8_t> bytes, USHORT bits, USHORT channels,
                        bool loop) {
    LONG result = -1;
    std::optional<std::string> error =
        session_->attach_client(unit_->number(), kind, tvkd_sim::Session::pcm_format(channels, bits),
                                std::move(bytes), loop, &result);
    EXPECT_FALSE(error) << error.value_or("");
    session_->take_events();
    return result;
}

LONG StreamTest::attach_rec(size_t frames, USHORT bits) {
    // A zeroed stereo buffer: 100 frames at 24 bits take 600 bytes.
    return attach(ClientKind::Rec, std::vector<uint8_t>(frames * 2 * bits / 8), bits);
}

void StreamTest::detach(ClientKind kind) {
    std::optional<std::string> error = session_->detach_client(unit_->number(), kind);
    EXPECT_FALSE(error) << error.value_or("");
    session_->take_events();
}

std::vector<Cycle> StreamTest::cycles() {
    std::vector<Cycle> out;
    std::map<uint64_t, winsim::TransferRecord> answers;
    for (const winsim::TransferRecord& record : unit_->transfers()) {
        if (!record.isochronous) {
            continue;
        }
        if (record.endpoint == kCaptureEndpoint) {
            // Refused captures are kept too, because an answer names its capture by its index in
            // this list.
            out.push_back({record, std::nullopt});
        } else if (record.answers) {
            answers.emplace(*record.answers, record);
        }
    }
    for (auto& [number, answer] : answers) {
        if (number < out.size()) {
            out[number].answer = answer;
        }
    }
    return out;
}

std::vector<winsim::TransferRecord> StreamTest::playbacks() {
    std::vector<winsim::TransferRecord> out;
    for (const winsim::TransferRecord& record : unit_->transfers()) {
        if (record.isochronous && record.endpoint == kPlaybackEndpoint) {
            out.push_back(record);
        }
    }
    // Scheduled ones in the order the unit took them; refused and held ones last.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        bool a_ran = !a.refused && !a.held, b_ran = !b.refused && !b.held;
        // Two transfers that did not run compare as equal, so the stable sort leaves them in
        // record order.
        return a_ran != b_ran ? a_ran : a_ran && a.start_frame < b.start_frame;
    });
    return out;
}

}  // namespace tvkd_test
