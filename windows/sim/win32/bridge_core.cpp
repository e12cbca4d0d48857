/*
 * Runs one simulator session and turns the bridge's plain calls into calls on its simulated
 * kernel. Core::start builds the session and gives up when the registry or the driver does not
 * load. Opens, closes and control requests act as one simulated process, whose memory checks and
 * events go back to the host through HostCalls. Each of these calls then settles the kernel's
 * threads; a request still not done is kept under an id until take_completed finds it ended. Unit
 * numbers are looked up in the driver's device contexts, since the session numbers its plugs
 * separately.
 */
#include "windows/sim/win32/bridge_core.h"

#include <cstdio>

#include "windows/kernel/device_context.h"
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_bridge {
namespace {

// The process the callers' opens and requests act for (the tool's own
// commands use process 1).
constexpr ULONG kCallersProcess = 7360;
constexpr int kUnits = 4;

std::string control_device_name(int unit) {
    char name[48];
    std::snprintf(name, sizeof name, "\\DosDevices\\%s%03d", kKernelDeviceName, unit);
    return name;
}

class SessionCore final : public Core {
  public:
    // The setup function works on the kernel before the hooks below are in place, as they need the
    // finished session. A registry that does not load is reported through *error, which
    // Core::start checks, since a constructor returns nothing.
    SessionCore(const HostCalls& host, int64_t clock_ms, const std::string* registry, std::string* error)
        : host_(host),
          session_(1, [&](winsim::Kernel& kernel) {
              kernel.set_clock_start(clock_ms * winsim::kMillisecond);
              if (registry) {
                  kwo::Status loaded = kernel.load_registry_text(*registry);
                  if (!loaded) *error = loaded.error().display();
              }
          }) {
        winsim::Process::HostHooks hooks;
        hooks.memory = [this](const void* address, size_t length) { return host_.memory(address, length); };
        hooks.adopt_event = [this](HANDLE handle, PKEVENT event) {
            return host_.adopt_event(reinterpret_cast<uintptr_t>(handle), event);
        };
        hooks.set = [this](PKEVENT event) { host_.set(event); };
        hooks.release = [this](PKEVENT event) { host_.release(event); };
        callers().make_host(std::move(hooks));
    }

    bool loaded() const { return session_.driver() != nullptr; }
    NTSTATUS load_status() const { return session_.load_status(); }

    std::optional<std::string> command(const std::string& line, std::vector<std::string>& out) override {
        // The answer holds the stream events of this line alone.
        session_.take_events();
        std::optional<std::string> error = session_.run(line, out);
        kernel().settle_threads();
        return error;
    }

    std::vector<std::string> finish() override { return session_.finish(); }

    // Holds the free lower numbers with links to \Device\Null while the unit starts. For unit 3
    // with unit 1 plugged, only 2 is held, which leaves 3 as the lowest free name; the link goes
    // away afterwards whether or not the plug worked.
    bool plug(int unit) override {
        if (unit < 1 || unit > kUnits || name_taken(unit)) return false;
        std::vector<std::string> held;
        for (int lower = 1; lower < unit; ++lower) {
            std::string name = control_device_name(lower);
            // Only links made here are noted, so the clean-up below cannot delete a real unit's
            // name.
            if (!name_taken(lower) && NT_SUCCESS(kernel().create_link(name, "\\Device\\Null"))) {
                held.push_back(name);
            }
        }
        std::vector<std::string> out;
        std::optional<std::string> error = session_.run("plug", out);
        for (const std::string& name : held) kernel().delete_link(name);
        session_.take_events();
        kernel().settle_threads();
        // The command's success is not enough: the driver must also have given the unit this very
        // number.
        return !error && plug_of(unit).has_value();
    }

    bool unplug(int unit) override {
        std::optional<int> plug = plug_of(unit);
        if (!plug) return false;
        std::vector<std::string> out;
        bool ok = !session_.run("unplug " + std::to_string(*plug), out);
        session_.take_events();
        kernel().settle_threads();
        return ok;
    }

    bool plugged(int unit) override { return plug_of(unit).has_value(); }

    uintptr_t open(const std::string& path, uint32_t* status) override {
        winsim::OpenResult opened = callers().open(path);
        kernel().settle_threads();
        *status = static_cast<uint32_t>(opened.status);
        return NT_SUCCESS(opened.status) ? reinterpret_cast<uintptr_t>(opened.handle) : 0;
    }

    void close(uintptr_t handle) override {
        callers().close(reinterpret_cast<HANDLE>(handle));
        kernel().settle_threads();
    }

    uint32_t control(uintptr_t handle, uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint64_t* id, uintptr_t* information) override {
        winsim::Request request =
            callers().ioctl_async(reinterpret_cast<HANDLE>(handle), code, in, in_size, out, out_size);
        kernel().settle_threads();
        *information = 0;
        // Asked after the threads have settled, so a request the driver finishes without the clock
        // moving is answered at once. Ids start at 1, as the bridge uses 0 for no request.
        if (!request.done()) {
            *id = ++next_id_;
            pending_.push_back({*id, request});
            return kStatusPending;
        }
        winsim::IoResult result = request.wait();
        *information = result.information;
        return static_cast<uint32_t>(result.status);
    }

    std::vector<Completion> take_completed() override {
        std::vector<Completion> done;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (!it->request.done()) {
                ++it;
                continue;
            }
            winsim::IoResult result = it->request.wait();
            done.push_back({it->id, static_cast<uint32_t>(result.status), result.information});
            // An ended request leaves the list, so its end is given once; the rest keep the order
            // they were sent in.
            it = pending_.erase(it);
        }
        return done;
    }

    int64_t now_ms() override { return kernel().interrupt_time() / winsim::kMillisecond; }

    void step() override {
        kernel().advance_settled(winsim::kMillisecond);
        // The stream events the tool's commands print are nobody's here.
        session_.take_events();
    }

    bool midi_in(int unit, const std::vector<uint32_t>& packets) override {
        std::optional<winsim::UsbUnit> usb = usb_unit(unit);
        if (usb) usb->queue_midi_in_packets(packets);
        return usb.has_value();
    }

    bool take_midi_out(int unit, std::vector<uint32_t>* packets) override {
        std::optional<winsim::UsbUnit> usb = usb_unit(unit);
        if (usb) *packets = usb->take_midi_out();
        return usb.has_value();
    }

    bool stall_midi_out(int unit, bool on) override {
        std::optional<winsim::UsbUnit> usb = usb_unit(unit);
        if (usb) usb->set_midi_out_stall(on);
        return usb.has_value();
    }

    bool take_played(int unit, std::vector<uint8_t>* bytes) override {
        std::optional<winsim::UsbUnit> usb = usb_unit(unit);
        if (!usb) return false;
        bytes->clear();
        // The packets' bytes are joined in order; their boundaries are not kept.
        for (const winsim::PlayedPacket& packet : usb->take_played()) {
            bytes->insert(bytes->end(), packet.bytes.begin(), packet.bytes.end());
        }
        return true;
    }

  private:
    struct Pending {
        uint64_t id;
        winsim::Request request;
    };

    winsim::Kernel& kernel() { return session_.kernel(); }
    winsim::Process callers() { return kernel().process(kCallersProcess); }

    bool name_taken(int unit) {
        std::string name = control_device_name(unit);
        // Asks the kernel's name table rather than the session's units, so a name counts as taken
        // whoever made it.
        for (const winsim::NameEntry& entry : kernel().names()) {
            if (entry.path == name) return true;
        }
        return false;
    }

    // The session's plug number of a plugged unit of that number.
    std::optional<int> plug_of(int unit) {
        for (const winsim::UsbUnit& usb : winsim::UsbBus::of(kernel()).units()) {
            if (!usb.plugged()) continue;
            DeviceContext* context = session_.device(usb.number());
            // UnitIndex counts from 0: an index of 2 is unit 3. A plugged unit for which the
            // session has no device context is passed over.
            if (context && context->UnitIndex + 1 == unit) return usb.number();
        }
        return std::nullopt;
    }

    std::optional<winsim::UsbUnit> usb_unit(int unit) {
        std::optional<int> plug = plug_of(unit);
        return plug ? session_.unit(*plug) : std::nullopt;
    }

    HostCalls host_;
    // The member order counts: members are destroyed from the last one back, so the kept requests
    // go before the session, and host_ is still there for any hook that runs while the session
    // goes.
    tvkd_sim::Session session_;
    std::vector<Pending> pending_;
    uint64_t next_id_ = 0;
};

}  // namespace

std::unique_ptr<Core> Core::start(const HostCalls& host, int64_t clock_ms, const std::string* registry,
                                  std::string* error) {
    // Cleared first because an empty text is how the constructor's success is told; a registry
    // that did not load is reported ahead of a driver that did not.
    error->clear();
    auto core = std::make_unique<SessionCore>(host, clock_ms, registry, error);
    if (!error->empty()) return nullptr;
    if (!core->loaded()) {
        char text[64];
        std::snprintf(text, sizeof text, "the driver's entry answered 0x%08X",
                      static_cast<unsigned>(core->load_status()));
        *error = text;
        return nullptr;
    }
    return core;
}

}  // namespace tvkd_bridge
