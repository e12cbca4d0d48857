// One run of the driver on a fresh simulated kernel, driven by the text
// commands of tvkd-sim: the tool reads them from a file or standard input, and
// the kernel tests run tables of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/sim/nt/kernel.h"
#include "windows/sim/usb/bus.h"

struct DeviceContext;

namespace tvkd_sim {

// A number as the commands write them: decimal, or hexadecimal after "0x".
std::optional<uint64_t> parse_number(std::string_view text);

class Session {
  public:
    // A fresh simulated kernel with cpus processors, and the driver loaded;
    // before_load may prepare the kernel first (a failure to inject).
    explicit Session(int cpus = 1, const std::function<void(winsim::Kernel&)>& before_load = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command line and appends its answer lines to out. Blank lines and
    // those starting with '#' answer nothing. A bad command answers nothing and
    // gives the reason.
    std::optional<std::string> run(std::string_view line, std::vector<std::string>& out);

    // The end of the run: every process exits (closing its handles), every unit
    // is unplugged, the driver unloaded, and the end checks run. Answers
    // "end ok", or one "end leak: WHAT" line per finding.
    std::vector<std::string> finish();

    winsim::Kernel& kernel() { return *kernel_; }
    PDRIVER_OBJECT driver() const { return driver_; }
    NTSTATUS load_status() const { return load_status_; }

    // Unloads the driver (its DriverUnload runs), and loads it again (its
    // DriverEntry runs; null when that fails).
    void unload();
    PDRIVER_OBJECT load();

    // Plugs a unit on the simulated USB bus (the default unit unless options
    // say otherwise); a unit that went away during its start is removed once
    // the start has returned, as Plug and Play does.
    winsim::UsbUnit plug(winsim::UsbUnitOptions options = {});
    // The unit of a plug, also after its removal.
    std::optional<winsim::UsbUnit> unit(int plug);

    // The function device of a plugged unit and its DeviceContext (null before
    // the start or after a failed one).
    PDEVICE_OBJECT function_device(int plug);
    DeviceContext* device(int plug);

  private:
    struct Handle {
        ULONG process = 0;
        HANDLE handle = nullptr;
    };

    std::optional<std::string> run_command(std::string_view line, std::vector<std::string>& out);
    std::optional<std::string> plug_command(const std::vector<std::string_view>& args,
                                            std::vector<std::string>& out);
    std::optional<std::string> traffic(const std::vector<std::string_view>& args,
                                       std::vector<std::string>& out);
    std::optional<std::string> ioctl(const std::vector<std::string_view>& args,
                                     std::vector<std::string>& out);
    void exit_process(ULONG id);
    std::optional<std::string> stream(const std::vector<std::string_view>& args,
                                      std::vector<std::string>& out);
    std::optional<std::string> take_reset_event(std::vector<std::string>& out);
    // Forgets the reset-request event: the group no longer holds it.
    void release_reset_event();

    std::unique_ptr<winsim::Kernel> kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    NTSTATUS load_status_ = STATUS_SUCCESS;
    ULONG process_ = 1;
    std::vector<ULONG> processes_;  // every process that opened a handle, in order
    std::map<std::string, Handle, std::less<>> handles_;
    bool finished_ = false;
    // The unit sync group's reset-request event, as the ASIO client hands one.
    std::unique_ptr<KEVENT> reset_event_;
};

}  // namespace tvkd_sim
