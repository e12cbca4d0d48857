// The three configuration requests through ControlDispatch with any code near
// them, any lengths and any words, in one buffer or two, or none; and the unit
// removed on the way, its handle still open. A request whose lengths do not
// cover its record changes nothing; a host controller's name never claims more
// than the reply holds; a removed unit's host-controller request changes
// nothing; nothing is left at the end.
#include <cstring>
#include <vector>

#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/ioctl_codes.h"

namespace {

using tvkd_fuzz::check;

constexpr ULONG kConfigRecord = 36;
constexpr ULONG kReplyRecord = 2056;
constexpr ULONG kMaxLength = 2200;

const ULONG kCodes[] = {TVKD_IOCTL_GET_CONFIG,
                        TVKD_IOCTL_SET_CONFIG,
                        TVKD_IOCTL_GET_HOST_CONTROLLER,
                        TVKD_IOCTL_GET_CONFIG - 4,
                        TVKD_IOCTL_SET_CONFIG + 4,
                        TVKD_IOCTL_GET_HOST_CONTROLLER + 1,
                        TVKD_IOCTL_NOP3};

ULONG record_size(ULONG code) {
    if (code == TVKD_IOCTL_GET_CONFIG || code == TVKD_IOCTL_SET_CONFIG) {
        return kConfigRecord;
    }
    return code == TVKD_IOCTL_GET_HOST_CONTROLLER ? kReplyRecord : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    tvkd_sim::Session session;
    std::vector<std::string> out;
    check(!session.run("plug", out) && out == std::vector<std::string>{"plug 1 status=0x00000000"},
          "the unit does not start");
    winsim::Process process = session.kernel().process(1);
    winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
    check(NT_SUCCESS(opened.status), "the unit does not open");
    bool removed = false;

    while (!input.empty()) {
        uint8_t op = input.byte();
        if (op == 0xFF && !removed) {
            out.clear();
            check(!session.run("unplug 1", out), "the unplug was refused");
            removed = true;
            continue;
        }
        ULONG code = kCodes[op % (sizeof kCodes / sizeof kCodes[0])];
        ULONG inputLength = input.word() % kMaxLength;
        ULONG outputLength = input.word() % kMaxLength;
        uint8_t layout = input.byte();
        // Separate blocks of exactly the given lengths, so that a read or
        // write past either is caught; or one block, as every sender passes.
        std::vector<uint8_t> output(outputLength);
        std::string_view fill = input.bytes(outputLength);
        if (!fill.empty()) {
            std::memcpy(output.data(), fill.data(), fill.size());
        }
        std::vector<uint8_t> separate(inputLength);
        bool one = layout & 1;
        void* in = one ? output.data() : separate.data();
        ULONG inLength = one ? outputLength : inputLength;
        void* outBuffer = output.data();
        if (layout & 2) {
            in = nullptr;
        }
        if (layout & 4) {
            outBuffer = nullptr;
        }
        // The I/O manager refuses a missing buffer with a length before a
        // buffered or direct request reaches the driver; of METHOD_NEITHER it
        // passes both as they are.
        ULONG outLength = outputLength;
        if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER) {
            inLength = in ? inLength : 0;
            outLength = outBuffer ? outLength : 0;
        }
        const std::vector<uint8_t> before = output;
        winsim::IoResult result = process.ioctl(opened.handle, code, in, inLength, outBuffer, outLength);
        ULONG record = record_size(code);
        bool covered = record && inLength >= record && outLength >= record;
        if (record && !covered) {
            check(result.status == STATUS_INVALID_PARAMETER, "a short record was not refused");
        }
        if (!covered || !outBuffer) {
            check(output == before, "a refused request changed the buffer");
        }
        if (covered && outBuffer && !NT_SUCCESS(result.status)) {
            check(output == before, "a failed request changed the buffer");
        }
        if (code == TVKD_IOCTL_GET_HOST_CONTROLLER && covered && outBuffer && NT_SUCCESS(result.status)) {
            tvkd_fuzz::check_host_controller_reply(output, before);
        }
        if (code == TVKD_IOCTL_GET_HOST_CONTROLLER && removed && covered && outBuffer) {
            check(result.status == STATUS_DELETE_PENDING, "a removed unit's host controller was asked");
        }
        tvkd_fuzz::check_settings();
    }
    check(NT_SUCCESS(process.close(opened.handle)), "the handle does not close");
    tvkd_fuzz::finish(session);
    return 0;
}
