// Sequences of the ASIO requests against one or two plugged units, as hosts
// in two processes might send them: any words, N and output lengths, event
// handles that are valid, closed, of another type or made up, tokens that
// were handed out or not; with clock steps, failed capture frames, cancels
// of the pending map requests and closes of the handles between them. The
// driver writes no byte of a map request's memory outside the length given
// (guard bytes on both sides are checked after every step), every request
// completes once, and nothing is left at the end.
#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace {

using tvkd_fuzz::check;

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardFill = 0x5C;
constexpr ULONG kMaxShared = 8 * 1500 * 4 + 64;
constexpr UCHAR kCaptureEndpoint = 0x82;

const ULONG kCodes[] = {
    TVKD_IOCTL_GET_SAMPLE_RATE,       TVKD_IOCTL_ASIO_START,
    TVKD_IOCTL_ASIO_STOP,             TVKD_IOCTL_ASIO_RELEASE_BUFFER,
    TVKD_IOCTL_ASIO_GET_LATENCIES,    TVKD_IOCTL_ASIO_GET_BUFFER_SIZES,
    TVKD_IOCTL_GET_SAMPLE_BYTES,      TVKD_IOCTL_ASIO_GET_POSITION,
    TVKD_IOCTL_ASIO_MAP_BUFFER,       TVKD_IOCTL_VENDOR_REQUEST,
    TVKD_IOCTL_ASIO_RESERVED,         TVKD_IOCTL_ASIO_GET_PENDING_BUFFER_SIZES,
    TVKD_IOCTL_ASIO_ATTACH,           TVKD_IOCTL_ASIO_DETACH,
    TVKD_IOCTL_SYNC_FRAME_CLOCK,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

enum Op : uint8_t { kRequest, kClock, kFailCapture, kCancel, kReopen, kOps };

// A map request's memory with its guards.
struct Shared {
    uint8_t* base;
    size_t bytes;
    winsim::Request request;

    void check_guards() const {
        for (size_t i = 0; i < kGuard; ++i) {
            check(base[i] == kGuardFill && base[kGuard + bytes + i] == kGuardFill,
                  "the driver wrote outside a map request's memory");
        }
    }
};

struct Host {
    ULONG process;
    int unit;
    HANDLE handle = nullptr;
    std::vector<HANDLE> events;  // valid ones, then closed ones at the end
    std::vector<int32_t> tokens;
};

std::string path_of(int unit) { return "\\\\.\\Tvkd736000" + std::to_string(unit); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    tvkd_sim::Session session;
    std::vector<std::string> out;
    int units = 1 + (input.byte() & 1);
    for (int unit = 1; unit <= units; ++unit) {
        out.clear();
        check(!session.run("plug", out) && out.size() == 1 && out[0].find("status=0x00000000") != std::string::npos,
              "a unit does not start");
    }
    std::vector<Host> hosts;
    for (ULONG process = 1; process <= 2; ++process) {
        for (int unit = 1; unit <= units; ++unit) {
            Host host{process, unit};
            winsim::Process p = session.kernel().process(process);
            winsim::OpenResult opened = p.open(path_of(unit));
            check(NT_SUCCESS(opened.status), "a unit does not open");
            host.handle = opened.handle;
            for (int i = 0; i < 3; ++i) {
                host.events.push_back(p.create_event(false));
            }
            HANDLE stale = p.create_event(false);
            p.close(stale);
            host.events.push_back(stale);
            hosts.push_back(host);
        }
    }
    std::vector<Shared> shared;
    auto check_all = [&] {
        for (const Shared& s : shared) {
            s.check_guards();
        }
    };

    while (!input.empty()) {
        uint8_t op = input.byte() % kOps;
        if (op == kClock) {
            out.clear();
            session.run("clock " + std::to_string(1 + input.byte() % 24), out);
            check_all();
            continue;
        }
        if (op == kFailCapture) {
            int unit = 1 + input.byte() % units;
            uint64_t now = static_cast<uint64_t>(session.kernel().interrupt_time() / winsim::kMillisecond);
            if (std::optional<winsim::UsbUnit> plugged = session.unit(unit)) {
                plugged->fail_frames(kCaptureEndpoint, now + 1 + input.byte() % 8, 1 + input.byte() % 4);
            }
            continue;
        }
        if (op == kCancel) {
            if (!shared.empty()) {
                shared[input.byte() % shared.size()].request.cancel();
                check_all();
            }
            continue;
        }
        Host& host = hosts[input.byte() % hosts.size()];
        winsim::Process process = session.kernel().process(host.process);
        if (op == kReopen) {
            check(NT_SUCCESS(process.close(host.handle)), "a handle does not close");
            winsim::OpenResult opened = process.open(path_of(host.unit));
            check(NT_SUCCESS(opened.status), "a unit does not open again");
            host.handle = opened.handle;
            check_all();
            continue;
        }
        ULONG code = kCodes[input.byte() % kCodeCount];
        // Words: made up, or an event handle of the host (valid or closed),
        // its device handle, a token it was given, 0 or 1.
        auto word = [&]() -> int32_t {
            uint8_t kind = input.byte() % 6;
            switch (kind) {
                case 0:
                    return static_cast<int32_t>(input.word());
                case 1:
                    return static_cast<int32_t>(
                        reinterpret_cast<uintptr_t>(host.events[input.byte() % host.events.size()]));
                case 2:
                    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(host.handle));
                case 3:
                    return host.tokens.empty() ? 0 : host.tokens[input.byte() % host.tokens.size()];
                default:
                    return kind - 4;
            }
        };
        if (code == TVKD_IOCTL_ASIO_MAP_BUFFER) {
            int32_t half = input.byte() & 1 ? static_cast<int32_t>(input.word()) : 16 * (input.byte() % 40);
            uint64_t exact = 8ULL * static_cast<uint64_t>(half > 0 ? half : 1) * 4;
            ULONG bytes = input.byte() & 1 ? input.word() % kMaxShared
                                           : static_cast<ULONG>((exact - (input.byte() % 3 == 0 ? 1 : 0)) % kMaxShared);
            auto* record = reinterpret_cast<int32_t*>(process.map(8));
            record[0] = 0;
            record[1] = half;
            uint8_t* base = process.map(bytes + 2 * kGuard);
            std::memset(base, kGuardFill, bytes + 2 * kGuard);
            winsim::Request request =
                process.ioctl_async(host.handle, code, record, 8, base + kGuard, bytes);
            if (request.done()) {
                request.wait();
                Shared gone{base, bytes, request};
                gone.check_guards();
            } else {
                shared.push_back({base, bytes, request});
            }
            check_all();
            continue;
        }
        ULONG length = 24;
        if (input.byte() % 8 == 0) {
            length = input.byte() % 32;  // short or long records
        }
        auto* record = reinterpret_cast<int32_t*>(process.map(32));
        for (int i = 0; i < 8; ++i) {
            record[i] = word();
        }
        winsim::Request request = process.ioctl_async(host.handle, code, length ? record : nullptr, length,
                                                      length ? record : nullptr, length);
        check(request.done(), "a request other than the map stayed pending");
        winsim::IoResult result = request.wait();
        if (code == TVKD_IOCTL_ASIO_ATTACH && NT_SUCCESS(result.status)) {
            host.tokens.push_back(record[3]);
            host.tokens.push_back(record[5]);
        }
        check_all();
    }
    check_all();
    // The hosts end: every map request completes, then the units go.
    for (ULONG process = 1; process <= 2; ++process) {
        session.kernel().process(process).exit();
    }
    for (const Shared& s : shared) {
        check(s.request.done(), "a map request outlived its process");
    }
    tvkd_fuzz::finish(session);
    return 0;
}
