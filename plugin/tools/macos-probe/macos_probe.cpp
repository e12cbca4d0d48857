// kwo-macos-probe SUBCOMMAND ARGS...
//
//   settings-dir      the macOS settings folder in this environment: its
//                     bytes and a line feed; exit 1 when there is none.
//   sampler           the macOS platform lines over a scripted thread list
//                     and process reading read from standard input:
//                       start RUSAGE
//                       tick DT RUSAGE
//                       thread ID US UUS SS SUS NAME | thread-fail basic |
//                       thread-fail id | threads-fail      (per tick)
//                       end
//                     RUSAGE is "fail" or US,UUS,SS,SUS,NIVCSW; NAME is "-"
//                     (no pthread), "!" (the name call fails) or h:HEX (the
//                     buffer's bytes). Per tick (each counts as completed):
//                       main|TRAILING|
//                       threads|TEXT|
//                       ports|RELEASED|LISTBYTES
//   perf-log DIR SECONDS
//                     the "kwo-perf" thread with this build's platform lines
//                     on DIR/perf.log, with a fresh record and signal, for
//                     SECONDS; then the signal closes and the thread is joined.
//   qos               the thread-class requests, recorded, one "NAME 0xCLASS
//                     REL" line each: an engine with an interactive worker on
//                     a missing package (until it has failed), the same
//                     without, then a hub whose refresher ticks once.
//
// Exit 2 for a wrong call or a malformed script.
#include <pthread.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/tests/macos/qos_recorder.h"
#include "plugin/config.h"
#include "plugin/hub.h"
#include "plugin/perf.h"
#include "plugin/tests/macos/scripted_threads.h"
#include "plugin/threads.h"

namespace {

namespace perf = kwo_plugin::perf;
namespace threads = kwo_plugin::threads;
using Args = std::vector<std::string>;
using namespace threads_test;

// Returns the exit code for a wrong call, so each subcommand can end with "return usage()".
int usage() {
    std::fprintf(stderr, "usage: kwo-macos-probe settings-dir | sampler | perf-log DIR SECONDS | qos\n");
    return 2;
}

// Quotes the rejected line and its number on standard error, then returns the exit code for a
// malformed script.
int bad_script(size_t line, const std::string& text) {
    std::fprintf(stderr, "kwo-macos-probe: line %zu: cannot read \"%s\"\n", line, text.c_str());
    return 2;
}

int settings_dir(const Args& args) {
    if (!args.empty()) return usage();
    const auto dir = kwo_plugin::config::app_support_dir_macos();
    if (!dir) {
        std::fprintf(stderr, "kwo-macos-probe: no settings folder (HOME is not set)\n");
        return 1;
    }
    // Written by length, not through a format, so the path's bytes come out exactly as they are
    // stored.
    std::fwrite(dir->native().data(), 1, dir->native().size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// Strict integer parse: from_chars skips no blanks and takes no plus sign, and the end test
// demands that the whole text is used. Empty text, "12x" and a value too large for T all give
// false.
template <class T>
bool number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The whole word must be a number. The final ">= 0.0" turns away negative values and also NaN, for
// which the comparison is false.
bool seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && out >= 0.0;
}

// "fail" or US,UUS,SS,SUS,NIVCSW.
bool rusage_of(const std::string& text, std::optional<threads::RusageReading>& out) {
    if (text == "fail") {
        out = std::nullopt;
        return true;
    }
    int64_t v[5];
    std::string_view rest = text;
    // The first four fields end at a comma and the fifth takes whatever is left. With "1,2,3,4,5"
    // the last pass sees "5"; with "1,2,3,4,5,6" it sees "5,6", which number() refuses. Too few
    // commas give npos and fail as well. out is written after the loop, so a bad text leaves it
    // untouched.
    for (int i = 0; i < 5; ++i) {
        const size_t comma = i < 4 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos || !number(rest.substr(0, comma), v[i])) return false;
        rest.remove_prefix(i < 4 ? comma + 1 : comma);
    }
    out = threads::RusageReading{v[0], v[1], v[2], v[3], v[4]};
    return true;
}

// The hex form needs an even length, since the prefix "h:" itself counts two, and holds at most
// 128 digits, which is 64 bytes. "h:6b77" gives the bytes 6B 77, and a bare "h:" gives an empty
// name.
bool name_of(const std::string& text, PthreadName& out) {
    if (text == "-") return out = no_pthread(), true;
    if (text == "!") return out = name_fails(), true;
    if (!text.starts_with("h:") || text.size() % 2 != 0 || text.size() - 2 > 128) return false;
    std::string bytes;
    for (size_t i = 2; i < text.size(); i += 2) {
        unsigned byte;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // The end test catches a pair whose second character is no hex digit: "6g" would otherwise
        // parse as 6.
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        bytes.push_back(char(byte));
    }
    out = named(bytes);
    return true;
}

// Splits on whitespace. A thread name travels as hex, so one holding blanks is still a single
// word.
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Reads the script as a small state machine: one start line, then ticks, each opened by "tick" and
// closed by "end". Thread lines gather a list in between, and nothing is asked of the platform
// lines until "end". A line that doesn't fit the current state ends the run with exit code 2;
// output of earlier ticks has been issued by then.
int sampler(const Args& args) {
    if (!args.empty()) return usage();
    auto owned_mach = std::make_unique<ScriptedMach>();
    auto owned_rusage = std::make_unique<ScriptedRusage>();
    // These references are taken before the owners are moved into macos_lines. The move hands over
    // the pointers and leaves the objects in place, so the script can go on feeding them while
    // lines holds them.
    ScriptedMach& mach = *owned_mach;
    ScriptedRusage& rusage = *owned_rusage;
    const auto lines = perf::macos_lines(std::move(owned_mach), std::move(owned_rusage));

    bool started = false, in_tick = false, completed = false;
    double dt = 0.0;
    // Has a value while the tick's thread list can be read, and is empty after "threads-fail". The
    // thread branches test it, so a thread line after "threads-fail" is a malformed script.
    std::optional<std::vector<ScriptedThread>> listed;
    std::string line;
    // n counts blank lines too, so the number in an error message matches the input.
    for (size_t n = 1; std::getline(std::cin, line); ++n) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty()) continue;
        std::optional<threads::RusageReading> reading;
        if (!started) {
            if (w.size() != 2 || w[0] != "start" || !rusage_of(w[1], reading)) return bad_script(n, line);
            // The reading is queued before start(), so that it is there when the sampler takes its
            // first one.
            rusage.readings.push_back(reading);
            lines->start();
            started = true;
        } else if (!in_tick) {
            if (w.size() != 3 || w[0] != "tick" || !seconds(w[1], dt) || !rusage_of(w[2], reading))
                return bad_script(n, line);
            // Each tick queues one reading and begins with a fresh, empty list. A tick with no
            // thread lines therefore reports zero threads, which differs from a failed listing.
            rusage.readings.push_back(reading);
            listed = std::vector<ScriptedThread>{};
            in_tick = true;
        } else if (w[0] == "thread" && w.size() == 7 && listed) {
            ScriptedThread t;
            if (!number(w[1], t.id) || !number(w[2], t.basic.user_s) || !number(w[3], t.basic.user_us) ||
                !number(w[4], t.basic.system_s) || !number(w[5], t.basic.system_us) || !name_of(w[6], t.name))
                return bad_script(n, line);
            listed->push_back(t);
        } else if (w[0] == "thread-fail" && w.size() == 2 && (w[1] == "basic" || w[1] == "id") && listed) {
            ScriptedThread t;
            t.fail = w[1] == "basic" ? ScriptedThread::Basic : ScriptedThread::Id;
            listed->push_back(t);
        } else if (w[0] == "threads-fail" && w.size() == 1 && listed && listed->empty()) {
            // Accepted while the list is still empty, so "threads-fail" can't be mixed with thread
            // lines in one tick.
            listed = std::nullopt;
        } else if (w[0] == "end" && w.size() == 1) {
            // The finished list goes in before the lines are asked for, and the record is cleared
            // so that the ports line counts this tick alone.
            mach.threads = listed;
            mach.clear_record();
            const std::string trailing = lines->trailing(dt);
            // completed is false for the first tick and true from then on. It is set after this
            // call, so per_thread learns whether an earlier tick was completed, not the current
            // one. tick_done() comes last, once both texts are built.
            const std::string per_thread = lines->per_thread(dt, completed);
            completed = true;
            lines->tick_done();
            std::printf("main|%s|\nthreads|%s|\nports|%zu|%llu\n", trailing.c_str(), per_thread.c_str(),
                        mach.released.size(), static_cast<unsigned long long>(mach.list_bytes));
            in_tick = false;
        } else {
            return bad_script(n, line);
        }
    }
    // Empty input lands here too, because started was never set.
    if (!started || in_tick) {
        std::fprintf(stderr, "kwo-macos-probe: the script ends inside a tick or before its start line\n");
        return 2;
    }
    return 0;
}

int perf_log(const Args& args) {
    double duration = 0.0;
    if (args.size() != 2 || !seconds(args[1], duration)) return usage();
    const std::filesystem::path path = std::filesystem::path(args[0]) / perf::LOG_FILE;
    // This function keeps the owning pointer and the thread gets a weak one. The record lives
    // until after the join, so it can't vanish while the logger runs.
    auto record = std::make_shared<perf::Perf>();
    auto signal = std::make_shared<kwo_plugin::hub::Signal>();
    std::thread logger([path, signal, weak = std::weak_ptr<perf::Perf>(record)] {
        // Named before the logger starts, so the thread carries its name for all of the logger's
        // work.
        pthread_setname_np(pthread_self(), "kwo-perf");
        perf::Perf::start_logger_to(path, signal, weak);
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    // Closing has to come before the join: the signal is what tells the logger to finish, and
    // join() waits for that.
    signal->close();
    logger.join();
    return 0;
}

// Polls every millisecond for up to 60 seconds and returns false when time runs out. The steady
// clock keeps the limit unaffected by changes to the system time.
bool engine_failed(const kwo_engine::EngineHandle& h) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (std::holds_alternative<kwo_engine::Failed>(h.status())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int qos(const Args& args) {
    if (!args.empty()) return usage();
    // Created before the first engine, so that requests made during start-up are recorded too.
    qos_test::QosRecorder recorder;
    // The interactive engine comes first, which fixes the order of the printed lines. Each handle
    // goes out of scope before the next engine starts.
    for (const bool interactive : {true, false}) {
        kwo_engine::engine::Config config;
        config.package = "/nonexistent/kwo-macos-probe/os.zip";
        config.cache_dir = "/nonexistent/kwo-macos-probe/cache";
        config.interactive_worker = interactive;
        auto h = kwo_engine::Engine::start(config);
        // Waiting for the failure gives the engine's threads time to make their requests before
        // the handle is dropped.
        if (!h || !engine_failed(*h)) {
            std::fprintf(stderr, "kwo-macos-probe: the engine did not start and fail\n");
            return 1;
        }
    }
    {
        auto hub = kwo_plugin::hub::Hub::create();
        kwo_plugin::hub::Hub::start_refresher(hub);
        // One tick of 500 ms, then the hub stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        hub->stop();
    }
    // Printed after the hub's scope has closed, so the list also covers the refresher.
    std::fputs(qos_test::describe(recorder.calls()).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view sub = argv[1];
    // With no further arguments both pointers are equal and the list is empty, which is what the
    // subcommands without arguments check for.
    const Args args(argv + 2, argv + argc);
    if (sub == "settings-dir") return settings_dir(args);
    if (sub == "sampler") return sampler(args);
    if (sub == "perf-log") return perf_log(args);
    if (sub == "qos") return qos(args);
    return usage();
}
