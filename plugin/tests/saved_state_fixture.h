#pragma once
// Fake engines for the saved-state tests: a worker that answers state
// requests with a small payload, compared against a boot snapshot of a few
// pages written to a scratch folder, so that the engine's own requester and
// delta encoder run unchanged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "machine/snapshot.h"

namespace saved_fixture {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* TAG = "0123456789abcdef";

// A snapshot file holding `payload`: the header, then a zlib stream of one
// stored block (at most 65,535 bytes).
inline void write_snapshot(const fs::path& path, const Bytes& payload) {
    Bytes file(machine::snapshot::MAGIC, machine::snapshot::MAGIC + 8);
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(machine::snapshot::FORMAT_VERSION >> (8 * i)));
    const uint16_t n = uint16_t(payload.size());
    file.insert(file.end(), {0x78, 0x01, 0x01, uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    file.insert(file.end(), payload.begin(), payload.end());
    uint32_t a = 1, b = 0;  // Adler-32
    for (uint8_t byte : payload) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const uint32_t adler = (b << 16) | a;
    for (int i = 3; i >= 0; --i) file.push_back(uint8_t(adler >> (8 * i)));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
}

// Three pages of a counting pattern.
inline Bytes base_payload() {
    Bytes p(3 * 4096);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7);
    return p;
}

// What a fake worker does with state requests, shared with the test.
struct Answers {
    fs::path snapshot;   // the boot snapshot a capture names
    Bytes payload;       // what a capture holds
    bool answer = true;  // false: requests are dropped unanswered
    std::atomic<uint64_t> requests{0};
};

// A worker that answers (or drops) every state request until it is stopped;
// the test sets the status and the restore report on the shared record.
inline kwo_engine::engine::WorkerBody fake_body(std::shared_ptr<Answers> answers) {
    return [answers](kwo_engine::engine::WorkerStart start) {
        while (!start.stop->load()) {
            auto request = start.requests.recv_timeout(std::chrono::milliseconds(2));
            if (!request) continue;
            answers->requests.fetch_add(1);
            if (!answers->answer) continue;
            request->buffer = answers->payload;
            request->reply.send(kwo_engine::Captured{std::move(request->buffer), TAG, answers->snapshot, {}});
        }
    };
}

// A fake engine on `answers`, with the given status and restore report.
inline std::optional<kwo_engine::EngineHandle> start_fake(std::shared_ptr<Answers> answers,
                                                          kwo_engine::Status status = kwo_engine::Running{},
                                                          kwo_engine::RestoreReport report = {},
                                                          kwo_engine::engine::Config config = {}) {
    auto h = kwo_engine::engine::detail::start_with(std::move(config), fake_body(std::move(answers)));
    if (!h) return std::nullopt;
    {
        std::lock_guard g(h->shared()->restore_report_lock);
        h->shared()->restore_report = std::move(report);
    }
    h->shared()->set_status(std::move(status));
    return std::move(*h);
}

// Answers on a fresh snapshot in `dir`, capturing the base with its middle
// page changed.
inline std::shared_ptr<Answers> answers_in(const fs::path& dir) {
    auto a = std::make_shared<Answers>();
    a->snapshot = dir / "boot.snap";
    write_snapshot(a->snapshot, base_payload());
    a->payload = base_payload();
    for (size_t i = 4096; i < 8192; ++i) a->payload[i] ^= 0x5A;
    return a;
}

}  // namespace saved_fixture
