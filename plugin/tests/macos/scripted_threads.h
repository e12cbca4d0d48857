#pragma once
// Scripted stand-ins for the sampler's seams, for the tests and
// kwo-macos-probe: each tick's thread list (or a failing one) and the
// process readings in order, with a record of every port and list release.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/threads.h"

namespace threads_test {

using kwo_plugin::threads::BasicInfo;
using kwo_plugin::threads::MachThreads;
using kwo_plugin::threads::PthreadName;
using kwo_plugin::threads::RusageReading;

// A pthread name buffer holding `bytes` (cut at 64), NUL-filled.
inline PthreadName named(std::string_view bytes) {
    PthreadName name;
    name.kind = PthreadName::Named;
    std::memcpy(name.bytes.data(), bytes.data(), std::min(bytes.size(), name.bytes.size()));
    return name;
}

inline PthreadName no_pthread() { return {}; }

inline PthreadName name_fails() {
    PthreadName name;
    name.kind = PthreadName::Failed;
    return name;
}

struct ScriptedThread {
    enum Fail : uint8_t { None, Basic, Id };
    uint64_t id = 0;
    BasicInfo basic;
    PthreadName name;
    Fail fail = None;
};

// A thread of `cpu_ns` nanoseconds, all of it user time.
inline ScriptedThread thread_of(uint64_t id, uint64_t cpu_ns, std::string_view name) {
    return {id,
            BasicInfo{int32_t(cpu_ns / 1'000'000'000), int32_t(cpu_ns % 1'000'000'000 / 1000), 0, 0},
            named(name)};
}

class ScriptedMach final : public MachThreads {
  public:
    // The next task_threads gives these (ports 0x100, 0x101, ...); none:
    // it fails.
    std::optional<std::vector<ScriptedThread>> threads = std::vector<ScriptedThread>{};

    std::vector<Port> released;
    uint64_t list_bytes = 0;
    unsigned list_releases = 0;

    void clear_record() {
        released.clear();
        list_bytes = 0;
        list_releases = 0;
    }

    std::optional<std::vector<Port>> task_threads() override {
        listed_ = threads;
        if (!listed_) return std::nullopt;
        std::vector<Port> ports;
        for (size_t i = 0; i < listed_->size(); ++i) ports.push_back(Port(0x100 + i));
        return ports;
    }
    std::optional<BasicInfo> basic_info(Port port) override {
        const ScriptedThread& t = at(port);
        if (t.fail == ScriptedThread::Basic) return std::nullopt;
        return t.basic;
    }
    std::optional<uint64_t> identifier(Port port) override {
        const ScriptedThread& t = at(port);
        if (t.fail == ScriptedThread::Id) return std::nullopt;
        return t.id;
    }
    PthreadName pthread_name(Port port) override { return at(port).name; }
    void release_port(Port port) override { released.push_back(port); }
    void release_list(uint64_t bytes) override {
        list_bytes += bytes;
        ++list_releases;
    }

  private:
    const ScriptedThread& at(Port port) const { return listed_->at(port - 0x100); }
    std::optional<std::vector<ScriptedThread>> listed_;
};

// Gives its readings in order (none once they run out: a failed call).
class ScriptedRusage final : public kwo_plugin::threads::Rusage {
  public:
    std::deque<std::optional<RusageReading>> readings;
    std::optional<RusageReading> read() override {
        if (readings.empty()) return std::nullopt;
        std::optional<RusageReading> r = readings.front();
        readings.pop_front();
        return r;
    }
};

}  // namespace threads_test
