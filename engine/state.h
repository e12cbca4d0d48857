#pragma once
// Saving and restoring the running instrument. A save is a page delta of the
// machine payload against the cached boot snapshot's payload:
//
//   requester (host thread)        worker ("kwo-engine")        "kwo-delta"
//   request_timed(1.5 s)  ------>  serve: payload_into(buffer)
//                         <------  Captured
//   starts "kwo-delta"  ---------------------------------->  base + encode
//                         <----------------------------------  delta
//
// The worker's pause is the payload copy alone; comparing and compressing run
// on the delta thread. The boot snapshot's payload and checksum are loaded
// once per file and process into BASE, shared by every engine of the
// process. A saved delta is restored when the engine starts; a bad one only
// yields a report and a normal start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/shared.h"
#include "kwo/error.h"

namespace machine {
class Machine;
}

namespace kwo_engine::worker {
struct BootContext;
}

namespace kwo_engine::state {

using Payload = std::shared_ptr<const std::vector<uint8_t>>;

// One loaded boot-snapshot payload.
struct CachedBase {
    std::filesystem::path path;
    uint64_t len = 0;
    std::optional<std::filesystem::file_time_type> modified;
    Payload payload;
    uint32_t crc = 0;
};

// The payload of the snapshot file and its CRC-32, from BASE when it holds
// this file with its size and modification time, else read and kept there.
// The file's metadata is read first, so a removed file fails even while BASE
// holds its payload.
kwo::Result<std::pair<Payload, uint32_t>> base_with_crc(const std::filesystem::path& snapshot);
// Empties BASE (a payload still in use stays alive with its users).
void release_snapshot_base();
// What BASE holds now (tests).
std::optional<CachedBase> cached_base();

// What the worker's serve needs besides the machine.
struct ServeContext {
    const std::string& hash;
    const std::filesystem::path& snapshot;
    Receiver<StateRequest>& requests;
};

// Answers every waiting state request with the machine's payload. Nothing is
// taken while a panel switch waits for its release, which the payload does
// not hold: the release is due within 0.1 s.
void serve(machine::Machine& m, ServeContext& ctx);

// The 16 All Notes Off messages a restored machine hears first (48 bytes).
std::vector<uint8_t> all_notes_off();

// The outcome of restoring the saved state at start-up.
struct Restore {
    std::unique_ptr<machine::Machine> machine;  // the restored machine, or none
    RestoreReport report;
    bool stopped = false;  // a stop request ended the snapshot's boot
};
// Restores `saved` as a delta against the snapshot at `snapshot` (booting and
// writing it first when it is missing). A failed boot is the error; a bad
// saved state is a Failed report and no machine. A restored machine has its
// option steps applied and the All Notes Off messages queued.
kwo::Result<Restore> restore(worker::BootContext& ctx, std::span<const uint8_t> saved,
                             const std::string& hash, const std::filesystem::path& plain,
                             const std::filesystem::path& snapshot);

// The buffer the first capture fills: capacity n + n / 64 + 1 MiB for a
// payload of n bytes, written through once.
void prime_spare_payload(const machine::Machine& m, Shared& shared);

}  // namespace kwo_engine::state
