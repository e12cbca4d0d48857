// kwo-update-check [--host HOST] [--port N] [--ca FILE] [--cancel-after MS]
//
// Points the release check at HOST:N (default: the service's host, port 443)
// trusting the CA bundle FILE (default: libcurl's own), then does what the
// editor's first frame does: settle(read_record()) in the settings folder of
// the environment. It waits until the check has ended and prints
// "status NAME", or "status Newer TAG URL". With --cancel-after it cancels
// the check after MS milliseconds as the last plug-in instance does, and
// first prints "cancelled in N ms", N being how long the cancellation took.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "plugin/update.h"

namespace update = kwo_plugin::update;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kwo-update-check [--host HOST] [--port N] [--ca FILE] [--cancel-after MS]\n");
    return 2;
}

std::optional<unsigned long> number(const char* text, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n > max || text[0] == '-') return std::nullopt;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    update::Endpoint where;
    std::optional<unsigned long> cancel_after;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (k + 1 >= argc) return usage();
        const char* value = argv[++k];
        if (arg == "--host") {
            where.host = value;
        } else if (arg == "--port") {
            const auto port = number(value, 65535);
            if (!port || *port == 0) return usage();
            where.port = uint16_t(*port);
        } else if (arg == "--ca") {
            where.ca_file = value;
        } else if (arg == "--cancel-after") {
            cancel_after = number(value, 3'600'000);
            if (!cancel_after) return usage();
        } else {
            return usage();
        }
    }
    update::set_endpoint(where);
    update::settle(update::read_record());

    using Clock = std::chrono::steady_clock;
    if (cancel_after) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*cancel_after));
        const auto start = Clock::now();
        update::shutdown();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("cancelled in %lld ms\n", static_cast<long long>(took.count()));
    }
    while (update::IN_FLIGHT.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    update::shutdown();  // joins the ended thread

    const update::Status status = update::status();
    if (const auto* newer = std::get_if<update::Newer>(&status))
        std::printf("status Newer %s %s\n", newer->tag.c_str(), newer->url.c_str());
    else
        std::printf("status %.*s\n", int(update::status_name(status).size()),
                    update::status_name(status).data());
    return 0;
}
