/*
 * Backs the kernel tests with recorders and a fixture that drives a simulated driver session
 * through text commands. Static hook functions receive their recorder as a cookie and append an
 * event under its mutex, on whichever thread the driver calls them. The fixture installs the hooks
 * before it creates the session and removes them after destroying it, so events of the load and
 * the end reach live recorders. Tests issue commands through the fixture, then query snapshots of
 * the recorders.
 */
#include "windows/kernel/tests/kernel_test.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

namespace tvkd_test {

// The event is recorded first, so an observer that calls fail() for this step still makes this
// very call fail. The mutex is taken only afterwards, because record() locks the same
// non-recursive mutex. A failed step is counted like a successful one.
BOOLEAN StandinLog::Record(PVOID cookie, StandinCall call, PVOID subject, LONG argument) {
    auto* log = static_cast<StandinLog*>(cookie);
    log->record(StandinEvent{call, subject, argument});
    std::lock_guard<std::mutex> lock(log->mutex_);
    return log->failing_.count(call) ? TRUE : FALSE;
}

// A named step keeps failing: clear() empties the events but not this set, so the choice also
// outlives restart().
void StandinLog::fail(StandinCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(call);
}

std::vector<StandinCall> StandinLog::calls() const {
    std::vector<StandinCall> calls;
    for (const StandinEvent& event : events()) {
        calls.push_back(event.call);
    }
    return calls;
}

size_t StandinLog::count(StandinCall call) const {
    size_t n = 0;
    for (const StandinEvent& event : events()) {
        n += event.call == call;
    }
    return n;
}

void WorkerLog::Record(PVOID cookie, StreamingEngine* engine, WorkerCommand kind, LONG code) {
    static_cast<WorkerLog*>(cookie)->record(WorkerEvent{kind, engine, code});
}

// Without a code, any code matches. A code of 0 is still a filter, since the test is whether the
// optional holds a value.
size_t WorkerLog::count(WorkerCommand kind, std::optional<LONG> code) const {
    size_t n = 0;
    for (const WorkerEvent& event : events()) {
        n += event.kind == kind && (!code || event.code == *code);
    }
    return n;
}

void TimerWatch::Hook(PVOID cookie, DeviceContext* device, EngineTimerEvent event) {
    static_cast<TimerWatch*>(cookie)->record(TimerEvent{device, event});
}

void MidiWatch::Hook(PVOID cookie, MidiTransport* transport, MidiTransportEvent event) {
    static_cast<MidiWatch*>(cookie)->record(MidiEvent{transport, event});
}

size_t TimerWatch::count(EngineTimerEvent event) const {
    // One named snapshot supplies both iterators; two calls of events() would give iterators into
    // different vectors.
    std::vector<TimerEvent> all = events();
    return std::count_if(all.begin(), all.end(), [&](const TimerEvent& e) { return e.event == event; });
}

size_t TimerWatch::count(EngineTimerEvent event, DeviceContext* device) const {
    std::vector<TimerEvent> all = events();
    return std::count_if(all.begin(), all.end(),
                         [&](const TimerEvent& e) { return e.device == device && e.event == event; });
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping, even with a limit of 0.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

KernelTest::KernelTest() {
    SetStandinRecorder(StandinLog::Record, &log_);
    SetWorkerCommandWatch(WorkerLog::Record, &commands_);
    SetEngineTimerHook(TimerWatch::Hook, &timer_);
    SetMidiTransportHook(MidiWatch::Hook, &midi_);
    session_ = std::make_unique<tvkd_sim::Session>();
}

KernelTest::~KernelTest() {
    // The session goes first because its end still raises events; only then can the hooks let go
    // of the recorders.
    session_.reset();
    SetWorkerCommandWatch(nullptr, nullptr);
    SetEngineTimerHook(nullptr, nullptr);
    SetMidiTransportHook(nullptr, nullptr);
    SetStandinRecorder(nullptr, nullptr);
}

std::vector<std::string> KernelTest::end_lines() {
    std::vector<std::string> lines = session_->finish();
    // rfind with position 0 is a prefix test, so a line with "end " further in is dropped.
    std::erase_if(lines, [](const std::string& line) { return line.rfind("end ", 0) != 0; });
    return lines;
}

void KernelTest::TearDown() { EXPECT_THAT(end_lines(), ::testing::ElementsAre("end ok")); }

void KernelTest::restart(const std::function<void(winsim::Kernel&)>& before_load, int cpus) {
    EXPECT_THAT(end_lines(), ::testing::ElementsAre("end ok"));
    // Assigning the new session directly would construct it while the old one still existed.
    // Clearing the logs in between leaves the new load's events at their start.
    session_.reset();
    log_.clear();
    commands_.clear();
    timer_.clear();
    session_ = std::make_unique<tvkd_sim::Session>(cpus, before_load);
}

std::vector<std::string> KernelTest::run(std::string_view command) {
    std::vector<std::string> answer;
    std::optional<std::string> error = session_->run(command, answer);
    EXPECT_FALSE(error) << command << ": " << error.value_or("");
    return answer;
}

void KernelTest::run_script(std::string_view script) {
    std::vector<std::string> lines;
    size_t at = 0;
    // At the end of the script find() gives npos and the line is empty, so a closing newline adds
    // no command.
    while (at <= script.size()) {
        size_t end = script.find('\n', at);
        if (end == std::string_view::npos) {
            end = script.size();
        }
        std::string_view line = script.substr(at, end - at);
        size_t first = line.find_first_not_of(' ');
        if (first != std::string_view::npos) {
            lines.emplace_back(line.substr(first));
        }
        at = end + 1;
    }
    for (size_t i = 0; i < lines.size();) {
        std::string command = lines[i++];
        std::vector<std::string> expected;
        // Takes the answers up to the next command. With none listed, the command must answer
        // nothing: "plug" followed by one "= " line expects exactly one line.
        while (i < lines.size() && lines[i].rfind("= ", 0) == 0) {
            expected.push_back(lines[i++].substr(2));
        }
        EXPECT_THAT(run(command), ::testing::ElementsAreArray(expected)) << "after: " << command;
    }
}

DeviceContext* KernelTest::plug_running(int plug) {
    EXPECT_THAT(run("plug"), ::testing::ElementsAre("plug " + std::to_string(plug) + " status=0x00000000"));
    DeviceContext* device = context_of(plug);
    EXPECT_NE(device, nullptr);
    return device;
}

PDEVICE_OBJECT KernelTest::function_device(int plug) { return session_->function_device(plug); }

DeviceContext* KernelTest::context_of(int plug) { return session_->device(plug); }

std::vector<std::string> KernelTest::traffic(int plug) {
    std::vector<std::string> lines = run("traffic " + std::to_string(plug));
    EXPECT_FALSE(lines.empty());
    // The EXPECT above does not stop the function, and back() on an empty vector is undefined.
    if (!lines.empty()) {
        EXPECT_EQ(lines.back(), "traffic end");
        lines.pop_back();
    }
    return lines;
}

namespace {
NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager's completion here, which leaves the IRP to send_irp to read and free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

winsim::IoResult KernelTest::send_irp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor) {
    constexpr ULONG_PTR kPoison = 0xDEADBEEF;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // If the driver leaves Information alone, the result shows 0xDEADBEEF rather than a plausible
    // 0.
    irp->IoStatus.Information = kPoison;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending IRP must complete before the function
    // returns.
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    winsim::IoResult result{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return result;
}

DispatchWatch::DispatchWatch() { SetControlDispatchHook(Hook, this); }

// Clears the hook instead of restoring an earlier one, so two watches must not overlap.
DispatchWatch::~DispatchWatch() { SetControlDispatchHook(nullptr, nullptr); }

std::vector<LONG> DispatchWatch::states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

void DispatchWatch::Hook(PVOID cookie, DeviceContext* device, PIRP) {
    auto* watch = static_cast<DispatchWatch*>(cookie);
    {
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->states_.push_back(TvkdReadUnlocked(&device->DeviceState));
    }
    // Counted after the state is stored, so a thread that reads entered() as n finds at least n
    // states.
    ++watch->entered_;
}

}  // namespace tvkd_test
