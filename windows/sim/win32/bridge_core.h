// The kernel side of tvkd-sim.dll: one run of the driver on the simulated
// kernel and its units (a tvkd-sim session), reached by the Win32 side of the
// bridge (bridge.cpp) in plain types only, so that neither side's names meet
// the other's: this side never includes <windows.h>, that side never the
// stand-ins' headers. Every call comes under the bridge's one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvkd_bridge {

// What the Win32 side does for the kernel: whether memory of the callers is
// accessible, and the callers' events (the kernel's objects for them are
// opaque here). adopt_event duplicates a caller's handle for an object and
// answers false when the handle names no event; set and release run on
// whichever thread the kernel sets or drops the object, under the kernel's
// lock (they must not call the bridge).
struct HostCalls {
    bool (*memory)(const void* address, size_t length);
    bool (*adopt_event)(uintptr_t handle, const void* object);
    void (*set)(const void* object);
    void (*release)(const void* object);
};

// A request's end, as the I/O manager leaves it in an OVERLAPPED.
struct Completion {
    uint64_t id = 0;
    uint32_t status = 0;
    uintptr_t information = 0;
};

class Core {
  public:
    // The driver loaded on a fresh kernel whose clock starts at clock_ms
    // (the registry text, in tvkd-sim's --registry form, loaded before the
    // driver's entry); the reason when it cannot start.
    static std::unique_ptr<Core> start(const HostCalls& host, int64_t clock_ms, const std::string* registry,
                                       std::string* error);
    virtual ~Core() = default;

    // A line of tvkd-sim's command language: its answer lines, or the reason
    // it is a bad command.
    virtual std::optional<std::string> command(const std::string& line, std::vector<std::string>& out) = 0;
    // The world's end: every unit unplugged, the driver unloaded, and the end
    // checks ("end ok" or "end leak: ..." lines) after the events.
    virtual std::vector<std::string> finish() = 0;

    // Plugs a default unit so that it becomes unit number `unit` (1 to 4,
    // \\.\Tvkd7360NNN): the lower numbers free now are held while it starts.
    // False when the number is taken or the start fails.
    virtual bool plug(int unit) = 0;
    virtual bool unplug(int unit) = 0;
    virtual bool plugged(int unit) = 0;

    // The caller's open of a kernel path: a handle of the callers' process
    // (never 0), or 0 and the status.
    virtual uintptr_t open(const std::string& path, uint32_t* status) = 0;
    virtual void close(uintptr_t handle) = 0;
    // A device-control request of the callers' process: its status
    // (STATUS_PENDING with *id for one kept pending, whose end a later
    // take_completed gives) and information.
    virtual uint32_t control(uintptr_t handle, uint32_t code, void* in, uint32_t in_size, void* out,
                             uint32_t out_size, uint64_t* id, uintptr_t* information) = 0;
    // The pending requests that ended since, in the order they were sent.
    virtual std::vector<Completion> take_completed() = 0;

    // The virtual clock in ms, and one step of it by 1 ms, the driver's
    // threads settled before it and after it.
    virtual int64_t now_ms() = 0;
    virtual void step() = 0;

    // The unit's knobs (false when the unit is not plugged): USB-MIDI packets
    // it sends on its bulk IN pipe from now on; those it received on bulk OUT
    // since the last take; the OUT pipe stalled or released; the playback
    // bytes it took since the last take (6-byte frames).
    virtual bool midi_in(int unit, const std::vector<uint32_t>& packets) = 0;
    virtual bool take_midi_out(int unit, std::vector<uint32_t>* packets) = 0;
    virtual bool stall_midi_out(int unit, bool on) = 0;
    virtual bool take_played(int unit, std::vector<uint8_t>* bytes) = 0;
};

// The name the kernel gives its units' control devices (\\.\Tvkd7360001 ...).
constexpr char kKernelDeviceName[] = "Tvkd7360";

// The status words the Win32 side reads.
constexpr uint32_t kStatusPending = 0x00000103;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;

}  // namespace tvkd_bridge
