// The unit's descriptors from outside: a device descriptor of any bytes, a
// configuration descriptor of any bytes or the default unit's with bytes
// changed, a host controller's name of any length with any length word, a
// control request failing or the unit going away at any request, completions
// inside the call or from the bus's thread; then, on a unit that started, the
// host controller's name asked and the configuration set. A unit starts only
// configured, its pipes are the unit's, the name never claims more than the
// reply holds, a start that fails answers STATUS_INSUFFICIENT_RESOURCES, and
// nothing is left once the unit is gone (nothing read beyond what the unit
// sent: the sanitizers' part).
#include <cstring>
#include <vector>

#include "windows/kernel/device_context.h"
#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/usb/default_unit.h"

namespace {

using tvkd_fuzz::check;

constexpr size_t kMaxDescriptor = 1024;
constexpr ULONG kReplyBytes = 2056;

std::vector<uint8_t> take(tvkd_fuzz::Input& input, size_t count) {
    std::string_view bytes = input.bytes(count);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A started unit is configured; with the default unit's descriptor (where
// no endpoint address repeats), every pipe the driver keeps is one the unit
// opened for it.
void check_pipes(tvkd_sim::Session& session, const winsim::UsbUnit& unit, int plug, bool defaultLayout) {
    DeviceContext* device = session.device(plug);
    check(device != nullptr, "a started unit has no context");
    check(device->Usb.ConfigurationHandle != nullptr, "a unit started unconfigured");
    check(unit.configured(), "the unit was never configured");
    for (ULONG i = 0; defaultLayout && i < kMaxInterfaces; ++i) {
        PUSBD_INTERFACE_INFORMATION information = device->Usb.InterfaceInformation[i];
        if (!information) {
            continue;
        }
        check(information->InterfaceNumber == i, "an interface's information sits in another's slot");
        check(unit.alternate(information->InterfaceNumber) == information->AlternateSetting,
              "the driver keeps an alternate setting the unit does not have selected");
        for (ULONG p = 0; p < information->NumberOfPipes; ++p) {
            const USBD_PIPE_INFORMATION& pipe = information->Pipes[p];
            check(unit.pipe(pipe.EndpointAddress) == pipe.PipeHandle,
                  "the driver keeps a pipe the unit did not open");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    uint8_t flags = input.byte();
    winsim::UsbUnitOptions options;
    options.async_control = flags & 1;
    options.fail_request = input.byte() % 12;
    options.unplug_at = input.byte() % 12;
    options.fail_usbd = static_cast<USBD_STATUS>(0xC0000000u | input.byte());
    if (flags & 2) {
        options.device_descriptor = take(input, input.byte() % 33);
    }
    int edits = 0;
    if (flags & 4) {
        options.configuration_descriptor = take(input, input.word() % kMaxDescriptor);
    } else {
        // The default unit's, with some bytes changed.
        options.configuration_descriptor.assign(std::begin(kDefaultUnitConfigurationDescriptor),
                                                std::end(kDefaultUnitConfigurationDescriptor));
        edits = input.byte() % 8;
        for (int edit = 0; edit < edits; ++edit) {
            uint8_t at = input.byte();
            uint8_t value = input.byte();
            options.configuration_descriptor[at % options.configuration_descriptor.size()] = value;
        }
    }
    bool defaultLayout = !(flags & 4) && edits == 0;
    if (flags & 8) {
        options.controller_name.assign(input.word() % 1200, u'N');
        options.controller_length = input.word();
    }

    tvkd_sim::Session session;
    winsim::UsbUnit unit = session.plug(std::move(options));
    check(NT_SUCCESS(unit.plug_status()) || unit.plug_status() == STATUS_INSUFFICIENT_RESOURCES,
          "the start failed with another status than STATUS_INSUFFICIENT_RESOURCES");
    if (NT_SUCCESS(unit.plug_status()) && unit.plugged()) {
        check_pipes(session, unit, unit.number(), defaultLayout);
        winsim::Process process = session.kernel().process(1);
        winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
        if (NT_SUCCESS(opened.status)) {
            uint8_t* memory = process.map(kReplyBytes);
            std::memset(memory, 0xA5, kReplyBytes);
            const std::vector<uint8_t> before(memory, memory + kReplyBytes);
            winsim::IoResult result = process.ioctl(opened.handle, TVKD_IOCTL_GET_HOST_CONTROLLER, memory,
                                                    kReplyBytes, memory, kReplyBytes);
            const std::vector<uint8_t> reply(memory, memory + kReplyBytes);
            if (NT_SUCCESS(result.status)) {
                tvkd_fuzz::check_host_controller_reply(reply, before);
            } else {
                check(reply == before, "a failed request changed the reply");
            }
            for (int lite : {0, 1}) {
                const LONG words[9] = {1, 4, 1, 1, 0, 1, lite, 0, 0};
                uint8_t* config = process.map(sizeof words);
                std::memcpy(config, words, sizeof words);
                process.ioctl(opened.handle, TVKD_IOCTL_SET_CONFIG, config, sizeof words, config, sizeof words);
            }
            check(NT_SUCCESS(process.close(opened.handle)), "the handle does not close");
            if (unit.plugged()) {
                check_pipes(session, unit, unit.number(), defaultLayout);
            }
        }
    }
    tvkd_fuzz::finish(session);
    return 0;
}
