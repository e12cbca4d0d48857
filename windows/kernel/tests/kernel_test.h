// The fixture of the kernel tests: the driver loaded on a fresh simulated
// kernel, the stand-ins' calls recorded, and at the end of every test the
// driver's end: every process exits, every unit is unplugged, the driver
// unloads and the end checks find nothing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/standins/recorder.h"
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_test {

// Events of the driver's threads as they happen, from any thread; an
// observer runs for each on its thread before it is kept.
template <class Event>
class EventRecorder {
  public:
    void observe(std::function<void(const Event&)> observer) {
        std::lock_guard<std::mutex> lock(mutex_);
        observer_ = std::move(observer);
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

  protected:
    void record(const Event& event) {
        std::function<void(const Event&)> observer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            observer = observer_;
        }
        if (observer) {
            observer(event);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    mutable std::mutex mutex_;

  private:
    std::vector<Event> events_;
    std::function<void(const Event&)> observer_;
};

// One call of a stand-in step, with what the test wants to know of the unit
// at that moment.
struct StandinEvent {
    StandinCall call;
    PVOID subject;
    LONG argument;
};

// Every stand-in call; steps named in fail() fail.
class StandinLog : public EventRecorder<StandinEvent> {
  public:
    static BOOLEAN Record(PVOID cookie, StandinCall call, PVOID subject, LONG argument);

    void fail(StandinCall call);
    std::vector<StandinCall> calls() const;
    size_t count(StandinCall call) const;

  private:
    std::set<StandinCall> failing_;
};

// One command a unit's worker took.
struct WorkerEvent {
    WorkerCommand kind;
    StreamingEngine* engine;
    LONG code;
};

class WorkerLog : public EventRecorder<WorkerEvent> {
  public:
    static void Record(PVOID cookie, StreamingEngine* engine, WorkerCommand kind, LONG code);
    // Commands of the kind (of the code, when given).
    size_t count(WorkerCommand kind, std::optional<LONG> code = std::nullopt) const;
};

// One start, stop or tick of a unit's streaming timer.
struct TimerEvent {
    DeviceContext* device;
    EngineTimerEvent event;
};

// The streaming timer's events, from any thread (a tick's observer may hold
// its DPC).
class TimerWatch : public EventRecorder<TimerEvent> {
  public:
    static void Hook(PVOID cookie, DeviceContext* device, EngineTimerEvent event);

    size_t count(EngineTimerEvent event) const;
    size_t count(EngineTimerEvent event, DeviceContext* device) const;
};

struct MidiEvent {
    MidiTransport* transport;
    MidiTransportEvent event;
};

// The MIDI transports' starts, stops and ring emptyings, from any thread.
class MidiWatch : public EventRecorder<MidiEvent> {
  public:
    static void Hook(PVOID cookie, MidiTransport* transport, MidiTransportEvent event);
};

// Polls until the condition holds; false when it never did within a generous
// limit (which only a hang reaches).
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(10));

// The registry key of the driver's settings.
constexpr const char* kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common";

class KernelTest : public ::testing::Test {
  public:
    KernelTest();
    ~KernelTest() override;
    void TearDown() override;

    // The session's end (its events left out): "end ok", or its findings.
    std::vector<std::string> end_lines();

    // A new session in place of the fixture's (for a load that needs a failure
    // prepared first); the old one finishes and is checked.
    void restart(const std::function<void(winsim::Kernel&)>& before_load, int cpus = 1);

    // Runs commands as tvkd-sim does: each command line is followed by the
    // lines it must answer, written as "= ANSWER".
    void run_script(std::string_view script);
    // Runs one command and returns its answer lines.
    std::vector<std::string> run(std::string_view command);

    winsim::Kernel& kernel() { return session_->kernel(); }
    PDRIVER_OBJECT driver() { return session_->driver(); }

    // Plugs a unit that must start, as the plug-th, and answers its
    // DeviceContext.
    DeviceContext* plug_running(int plug);

    // The function device of a plugged unit and its DeviceContext (null before
    // the start or after a failed one).
    PDEVICE_OBJECT function_device(int plug);
    DeviceContext* context_of(int plug);

    // The unit's control requests since the last call, as tvkd-sim's
    // "traffic P" prints them (without its end line).
    std::vector<std::string> traffic(int plug);

    // Sends one IRP of the given function to the device at PASSIVE_LEVEL and
    // answers its completion (Information is poisoned before the call).
    winsim::IoResult send_irp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0);

    StandinLog log_;
    WorkerLog commands_;
    TimerWatch timer_;
    MidiWatch midi_;
    std::unique_ptr<tvkd_sim::Session> session_;
};

// A ControlDispatch hook, while it lives, that records the device state of
// every request that enters ControlDispatch.
class DispatchWatch {
  public:
    DispatchWatch();
    ~DispatchWatch();
    std::vector<LONG> states() const;
    size_t entered() const { return entered_.load(); }

  private:
    static void Hook(PVOID cookie, DeviceContext* device, PIRP irp);
    mutable std::mutex mutex_;
    std::vector<LONG> states_;
    std::atomic<size_t> entered_{0};
};

}  // namespace tvkd_test
