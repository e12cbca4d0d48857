// The port-class commands of tvkd-sim: the subdevices registered for each
// unit, their physical connections, and the filters they describe.
#include <cstdio>
#include <cstring>

#include "windows/kernel/tools/sim_session.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_sim {

namespace {

const ULONG kMostSubdevices = 8;

std::string name_text(const WCHAR* name) {
    std::string text;
    for (; *name; ++name) text += *name < 0x80 ? char(*name) : '?';
    return text;
}

}  // namespace

std::string guid_text(const GUID& g) {
    char text[48];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

std::vector<uint8_t> pcm_data_format(USHORT channels, USHORT bits) {
    std::vector<uint8_t> blob(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header = {};
    header.FormatSize = ULONG(blob.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    USHORT block = USHORT(channels * bits / 8);
    WAVEFORMATEX wave = {WAVE_FORMAT_PCM, channels, 44100, 44100u * block, block, bits, 0};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, &wave, sizeof wave);
    return blob;
}

std::vector<std::string> describe_filter(const PCFILTER_DESCRIPTOR& filter) {
    static const char* const kFlows[] = {"?", "in", "out"};
    static const char* const kCommunications[] = {"none", "sink", "source", "both", "bridge"};
    std::vector<std::string> lines;
    const auto* pins = reinterpret_cast<const UCHAR*>(filter.Pins);
    for (ULONG i = 0; i < filter.PinCount; i++) {
        const auto& pin = *reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + size_t(i) * filter.PinSize);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        ULONG flow = ULONG(ks.DataFlow), communication = ULONG(ks.Communication);
        lines.push_back("pin " + std::to_string(i) + " flow=" + (flow <= 2 ? kFlows[flow] : "?") +
                        " comm=" + (communication <= 4 ? kCommunications[communication] : "?") +
                        " instances=" + std::to_string(pin.MaxGlobalInstanceCount) + "," +
                        std::to_string(pin.MaxFilterInstanceCount) + "," +
                        std::to_string(pin.MinFilterInstanceCount) +
                        " category=" + (ks.Category ? guid_text(*ks.Category) : "none") +
                        " name=" + (ks.Name ? guid_text(*ks.Name) : "none") +
                        " automation=" + (pin.AutomationTable ? "present" : "none"));
        for (ULONG j = 0; j < ks.DataRangesCount; j++) {
            const KSDATARANGE& range = *ks.DataRanges[j];
            std::string line = "range " + std::to_string(i) + "." + std::to_string(j) +
                               " size=" + std::to_string(range.FormatSize) +
                               " major=" + guid_text(range.MajorFormat) +
                               " sub=" + guid_text(range.SubFormat) + " spec=" + guid_text(range.Specifier);
            if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
                const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
                line += " channels=" + std::to_string(audio.MaximumChannels) +
                        " bits=" + std::to_string(audio.MinimumBitsPerSample) + ".." +
                        std::to_string(audio.MaximumBitsPerSample) +
                        " rate=" + std::to_string(audio.MinimumSampleFrequency) + ".." +
                        std::to_string(audio.MaximumSampleFrequency);
            }
            lines.push_back(line);
        }
    }
    const auto* nodes = reinterpret_cast<const UCHAR*>(filter.Nodes);
    for (ULONG i = 0; i < filter.NodeCount; i++) {
        const auto& node = *reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + size_t(i) * filter.NodeSize);
        lines.push_back("node " + std::to_string(i) +
                        " type=" + (node.Type ? guid_text(*node.Type) : "none") +
                        " automation=" + (node.AutomationTable ? "present" : "none"));
    }
    auto end = [](ULONG node) { return node == PCFILTER_NODE ? std::string("-1") : std::to_string(node); };
    for (ULONG i = 0; i < filter.ConnectionCount; i++) {
        const PCCONNECTION_DESCRIPTOR& c = filter.Connections[i];
        lines.push_back("connection " + end(c.FromNode) + " " + std::to_string(c.FromNodePin) + " -> " +
                        end(c.ToNode) + " " + std::to_string(c.ToNodePin));
    }
    if (filter.AutomationTable || filter.CategoryCount) {
        lines.push_back("filter automation=" + std::string(filter.AutomationTable ? "present" : "none") +
                        " categories=" + std::to_string(filter.CategoryCount));
    }
    return lines;
}

bool Session::port_class_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                                 std::optional<std::string>* error) {
    if (args[0] != "pc") return false;
    std::string_view sub = args.size() > 1 ? args[1] : "";
    if (sub == "list" && args.size() == 2) {
        for (int plug = 1; unit(plug); plug++) {
            PDEVICE_OBJECT fdo = function_device(plug);
            if (!fdo) continue;
            PcSubdeviceInfo subdevices[kMostSubdevices];
            ULONG count = std::min(PcSubdevices(fdo, subdevices, kMostSubdevices), kMostSubdevices);
            for (ULONG i = 0; i < count; i++)
                out.push_back("subdevice " + std::to_string(plug) + " " + name_text(subdevices[i].Name));
            PcConnectionInfo connections[2 * kMostSubdevices];
            ULONG links =
                std::min(PcPhysicalConnections(fdo, connections, 2 * kMostSubdevices), 2 * kMostSubdevices);
            for (ULONG i = 0; i < links; i++) {
                const PcConnectionInfo& c = connections[i];
                out.push_back("connection " + std::to_string(plug) + " " +
                              name_text(subdevices[c.From].Name) + " " + std::to_string(c.FromPin) + " -> " +
                              name_text(subdevices[c.To].Name) + " " + std::to_string(c.ToPin));
            }
        }
        out.push_back("pc end");
        return true;
    }
    if (sub == "describe" && args.size() == 4) {
        std::optional<uint64_t> plug = parse_number(args[2]);
        PDEVICE_OBJECT fdo = plug && *plug < 64 ? function_device(int(*plug)) : nullptr;
        PcSubdeviceInfo subdevices[kMostSubdevices];
        ULONG count = fdo ? std::min(PcSubdevices(fdo, subdevices, kMostSubdevices), kMostSubdevices) : 0;
        for (ULONG i = 0; i < count; i++) {
            if (name_text(subdevices[i].Name) == args[3] && subdevices[i].Descriptor) {
                std::vector<std::string> lines = describe_filter(*subdevices[i].Descriptor);
                out.insert(out.end(), lines.begin(), lines.end());
                out.push_back("pc end");
                return true;
            }
        }
        *error = "pc describe: no subdevice " + std::string(args[3]) + " on unit " + std::string(args[2]);
        return true;
    }
    *error = "pc: expected \"pc list\" or \"pc describe P NAME\"";
    return true;
}

}  // namespace tvkd_sim
