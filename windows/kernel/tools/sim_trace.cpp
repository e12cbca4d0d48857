// tvkd-sim's traces of the engine's steady-state cycles and of its timer's
// DPC runs.
#include "windows/kernel/device_context.h"
#include "windows/kernel/engine_timer.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {

// Gives a line only for a capture transfer completing with success while the engine is aligned; a
// null engine, another phase, a failed status or the start-up phase gives nullopt. For plug 1 at
// now 50, source frame 7 and packet lengths 264 and 270, it reads "cycle 1 t=50 src=7
// bytes=264,270".
std::optional<std::string> cycle_text(int plug, StreamingEngine* engine, const winsim::TransferEvent& e,
                                      int64_t now) {
    if (!engine || !e.in || e.phase != winsim::TransferEvent::Completing || !NT_SUCCESS(e.status)) {
        return std::nullopt;
    }
    LONG state;
    {
        // The transfer cycle changes the state under this lock; copying it out lets the lock go
        // before the text is built.
        SpinLockGuard lock(&engine->DataLock);
        state = engine->StartupState;
    }
    if (state != kAligned) {
        return std::nullopt;
    }
    std::string line = "cycle " + std::to_string(plug) + " t=" + std::to_string(now) +
                       " src=" + std::to_string(e.source_frame) + " bytes=";
    for (size_t i = 0; i < e.packet_lengths.size(); ++i) {
        line += (i ? "," : "") + std::to_string(e.packet_lengths[i]);
    }
    return line;
}

// False means the line is not one of this method's commands, as with "trace usb"; true means it
// was handled, even when *error holds a complaint about its form.
bool Session::trace_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                            std::optional<std::string>* error) {
    if (args[0] != "trace" || args.size() < 2 || (args[1] != "cycle" && args[1] != "tick")) {
        return false;
    }
    if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) {
        *error = "trace: expected \"trace " + std::string(args[1]) + " on|off\"";
        return true;
    }
    bool on = args[2] == "on";
    if (args[1] == "cycle") {
        trace_cycle_->store(on);
    } else {
        trace_tick_.store(on);
        // The observer is added once and stays after "off", when the flag alone silences it;
        // adding it at each "on" would print every tick several times.
        if (on && !tick_observer_) {
            kernel_->on_dpc([this](const KDPC* dpc, int64_t now) { trace_tick(dpc, now); });
            tick_observer_ = true;
        }
    }
    out.push_back("trace " + std::string(args[1]) + " " + std::string(args[2]));
    return true;
}

void Session::trace_tick(const KDPC* dpc, int64_t now) {
    // The routine is checked before the cast below, since another DPC's context need not be a
    // DeviceContext.
    if (!trace_tick_.load() || dpc->DeferredRoutine != TimerDpc) {
        return;
    }
    auto* context = static_cast<const DeviceContext*>(dpc->DeferredContext);
    for (int plug : kernel_->plugged()) {
        if (kernel_->pdo(plug) == context->PhysicalDeviceObject) {
            event("tick " + std::to_string(plug) + " t=" + std::to_string(now));
            return;
        }
    }
}

}  // namespace tvkd_sim
