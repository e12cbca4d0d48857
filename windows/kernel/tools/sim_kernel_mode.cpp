// tvkd-sim's kernel memory and kernel-mode senders: what the 98/ME virtual
// device driver hands the kernel (a DirectSound block or sound buffer by flat
// address) and the requests it sends.
#include <cstring>

#include "windows/kernel/device_context.h"
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {

uint8_t* Session::pool_memory(size_t bytes) {
    pool_areas_.push_back(std::make_unique<winsim::GuardedArea>(bytes, &next_pool_address_));
    return pool_areas_.back()->data();
}

// poke NAME OFFSET WORD...: 32-bit words, little-endian, from byte OFFSET.
std::optional<std::string> Session::poke(const std::vector<std::string_view>& args,
                                         std::vector<std::string>& out) {
    std::optional<uint64_t> offset = args.size() >= 4 ? parse_number(args[2]) : std::nullopt;
    if (!offset) {
        return "poke: expected \"poke NAME OFFSET WORD...\"";
    }
    auto area = areas_.find(args[1]);
    if (area == areas_.end()) {
        return "poke: no buffer " + std::string(args[1]);
    }
    std::vector<uint32_t> words;
    for (size_t next = 3; next < args.size(); ++next) {
        uint32_t word = 0;
        if (std::optional<std::string> bad = word_value(args[next], &word)) {
            return "poke: " + *bad;
        }
        words.push_back(word);
    }
    if (*offset > area->second.size || words.size() * 4 > area->second.size - *offset) {
        return "poke: the words end past the buffer's " + std::to_string(area->second.size) + " bytes";
    }
    std::memcpy(area->second.data + *offset, words.data(), words.size() * 4);
    out.push_back("poke " + std::string(args[1]));
    return std::nullopt;
}

// As a kernel-mode driver sends it: IoBuildDeviceIoControlRequest on the tool's
// thread, which runs as the system process at PASSIVE_LEVEL.
std::optional<std::string> Session::kernel_ioctl(const Handle& handle, ULONG code, void* input,
                                                 ULONG input_length, void* output, ULONG output_length,
                                                 winsim::IoResult* result) {
    PDEVICE_OBJECT opened = kernel_->process(handle.process).device_of(handle.handle);
    PDEVICE_OBJECT control = nullptr;
    for (int number : kernel_->plugged()) {
        DeviceContext* context = device(number);
        if (opened && context && (opened == context->ControlDevice.Device || opened == function_device(number))) {
            control = context->ControlDevice.Device;
        }
    }
    if (!control) {
        return "ioctl: the handle names no running unit's device";
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, control, input, input_length, output, output_length, FALSE,
                                             &event, &iosb);
    if (!irp) {
        *result = {STATUS_INSUFFICIENT_RESOURCES, 0};
        return std::nullopt;
    }
    if (IoCallDriver(control, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    *result = {iosb.Status, iosb.Information};
    return std::nullopt;
}

}  // namespace tvkd_sim
