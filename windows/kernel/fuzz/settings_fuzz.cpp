// The settings from outside: the two registry values with any type and 0 to
// 16 bytes of data, then a sequence of configuration requests (gets and sets
// of any words), stream starts and stops and unit starts and removals. Both
// copies' BufSize stay within 0..7, a get answers Result 1, nothing breaks the
// NT interface, and nothing is left once the units are gone.
#include <string>
#include <vector>

#include "windows/kernel/fuzz/fuzz_session.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace {

using tvkd_fuzz::check;

constexpr const char* kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\Tvkd7360\\Parameters\\Common";
constexpr int kMaxUnits = 3;
constexpr int kMaxStreams = 8;

struct RegistryEntry {
    bool present;
    ULONG type;
    std::vector<uint8_t> data;
};

RegistryEntry read_entry(tvkd_fuzz::Input& input) {
    uint8_t flags = input.byte();
    std::string_view bytes = input.bytes(input.byte() % 17);
    return {(flags & 0x80) != 0, static_cast<ULONG>(flags & 0x0F),
            std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Runs one command that must be accepted; its answer lines.
std::vector<std::string> run(tvkd_sim::Session& session, const std::string& command) {
    std::vector<std::string> out;
    check(!session.run(command, out), "a command was refused");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvkd_fuzz::Input input(data, size);
    RegistryEntry bufSize = read_entry(input);
    RegistryEntry midiInLite = read_entry(input);
    tvkd_sim::Session session(1, [&](winsim::Kernel& kernel) {
        if (bufSize.present) {
            kernel.set_registry_value(kSettingsKey, "BufSize2", bufSize.type, bufSize.data);
        }
        if (midiInLite.present) {
            kernel.set_registry_value(kSettingsKey, "MidiInLite", midiInLite.type, midiInLite.data);
        }
    });
    check(run(session, "plug") == std::vector<std::string>{"plug 1 status=0x00000000"},
          "the first unit does not start");
    run(session, "open u \\\\.\\Tvkd7360001");
    tvkd_fuzz::check_settings();

    std::vector<int> units = {1};
    int plugs = 1;
    int streams = 0;
    while (!input.empty()) {
        switch (input.byte() % 6) {
            case 0: {
                std::vector<std::string> out =
                    run(session, "ioctl u " + hex(TVKD_IOCTL_GET_CONFIG) + " len=36");
                check(out.size() == 1 && out[0].find("status=0x00000000") != std::string::npos &&
                          out[0].size() > 2 && out[0].compare(out[0].size() - 2, 2, " 1") == 0,
                      "a get does not answer Result 1");
                break;
            }
            case 1: {
                std::string command = "ioctl u " + hex(TVKD_IOCTL_SET_CONFIG) + " len=36";
                for (int i = 0; i < 8; ++i) {
                    command += " " + hex(input.word());
                }
                run(session, command);
                break;
            }
            case 2:
                if (streams < kMaxStreams) {
                    run(session, "stream start 1");
                    ++streams;
                }
                break;
            case 3:
                if (streams > 0) {
                    run(session, "stream stop 1");
                    --streams;
                }
                break;
            case 4:
                // A unit that starts while streams run, or while none does.
                if (static_cast<int>(units.size()) < kMaxUnits) {
                    std::vector<std::string> out = run(session, "plug");
                    check(out.size() == 1 && out[0].find("status=0x00000000") != std::string::npos,
                          "a further unit does not start");
                    units.push_back(++plugs);
                }
                break;
            case 5:
                if (units.size() > 1) {
                    run(session, "unplug " + std::to_string(units.back()));
                    units.pop_back();
                }
                break;
        }
        tvkd_fuzz::check_settings();
    }
    while (streams-- > 0) {
        run(session, "stream stop 1");
    }
    tvkd_fuzz::check_settings();
    tvkd_fuzz::finish(session);
    return 0;
}
