// The port-class commands of tvkd-sim: the subdevices registered for each
// unit, their physical connections, and the filters they describe.
#include "windows/kernel/tools/sim_portclass.h"

#include <cstdio>
#include <cstring>

#include "windows/kernel/adapter_power.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_sim {

namespace {

// Answers the caps and pc commands: it queries a unit's power object, lists and describes the
// registered subdevices, and drives streaming pins by tag. port_class_command handles caps, list
// and describe itself and passes other pc words to pin_command. An opened pin lives in pins_ as a
// PortClassPin, whose address is the context of the data callbacks: fill_ramp computes what a
// render pin plays, and keep_capture gathers what a capture pin delivers until write_sink puts it
// in a file. The pin's channels and bits, taken from its format, decide how the ramp is laid out.
const ULONG kMostSubdevices = 8;

// Code units from 0x80 up become a question mark, so the result is plain ASCII that can be
// compared with a command's words. The name must not be null.
std::string name_text(const WCHAR* name) {
    std::string text;
    for (; *name; ++name) text += *name < 0x80 ? char(*name) : '?';
    return text;
}

// The power object the port class registered for the unit's function device.
IAdapterPowerManagement* power_object(PDEVICE_OBJECT functionDevice) {
    PUNKNOWN object = functionDevice ? PcRegisteredPowerObject(functionDevice) : nullptr;
    return object ? static_cast<IAdapterPowerManagement*>(object) : nullptr;
}

}  // namespace

std::string guid_text(const GUID& g) {
    char text[48];
    // The first two bytes of Data4 form a group of their own. The text has 38 characters, so 48
    // hold it with its end.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// Builds the header and the wave format back to back, as the specifier announces. Header fields
// not set here stay zero.
std::vector<uint8_t> pcm_data_format(USHORT channels, USHORT bits) {
    std::vector<uint8_t> blob(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header = {};
    header.FormatSize = ULONG(blob.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Bytes per frame: 2 channels of 24 bits give 2 * 24 / 8 = 6, and 44100 * 6 = 264600 bytes a
    // second.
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
    // Pins are stepped by PinSize and not by the size of PCPIN_DESCRIPTOR, because a miniport may
    // put its own fields behind each descriptor. The nodes below have NodeSize for the same
    // reason.
    const auto* pins = reinterpret_cast<const UCHAR*>(filter.Pins);
    for (ULONG i = 0; i < filter.PinCount; i++) {
        const auto& pin = *reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + size_t(i) * filter.PinSize);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        // As unsigned values, both need only an upper bound below to keep the table lookups in
        // range; anything above it prints a question mark.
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
            // FormatSize tells how large the range really is. Only one that can hold a
            // KSDATARANGE_AUDIO has the channel, bit and rate fields; reading them from a plain
            // KSDATARANGE would run past its end.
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
    // PCFILTER_NODE stands for the filter itself as an end of a connection, and the pin number
    // beside it is then a filter pin.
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

// False when the first word is neither caps nor pc, so another handler can take the line. Errors
// in a caps command return true with error set.
bool Session::port_class_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                                 std::optional<std::string>* error) {
    if (args[0] == "caps") {
        std::optional<uint64_t> number = args.size() == 2 ? parse_number(args[1]) : std::nullopt;
        if (!number || *number < 1 || *number > INT32_MAX) {
            *error = "caps: expected \"caps P\"";
            return true;
        }
        std::optional<int> unit = static_cast<int>(*number);
        IAdapterPowerManagement* power = power_object(function_device(*unit));
        if (!power) {
            *error = "caps: unit " + std::to_string(*unit) + " has no power object";
            return true;
        }
        // The record as the bus filled it: a pattern, SurpriseRemovalOK clear.
        DEVICE_CAPABILITIES capabilities;
        // A field that the driver sets to zero shows as a change against the pattern, which it
        // would not in a record of zeros.
        std::memset(&capabilities, 0x5A, sizeof capabilities);
        capabilities.Size = sizeof capabilities;
        capabilities.Version = 1;
        capabilities.SurpriseRemovalOK = 0;
        DEVICE_CAPABILITIES before = capabilities;
        NTSTATUS status = power->QueryDeviceCapabilities(&capabilities);
        DEVICE_CAPABILITIES others = capabilities;
        // With the one expected change put back, the comparison sees changes elsewhere only. If
        // the driver sets just SurpriseRemovalOK to 1, the line ends in surprise-removal-ok=1
        // others=same.
        others.SurpriseRemovalOK = before.SurpriseRemovalOK;
        out.push_back("caps " + std::to_string(*unit) + " status=" + status_text(status) +
                      " surprise-removal-ok=" + std::to_string(capabilities.SurpriseRemovalOK) +
                      " others=" + (std::memcmp(&others, &before, sizeof before) == 0 ? "same" : "changed"));
        return true;
    }
    if (args[0] != "pc") return false;
    std::string_view sub = args.size() > 1 ? args[1] : "";
    if (sub == "list" && args.size() == 2) {
        // Units are numbered from 1 and the first number without a unit ends the list; a unit
        // without a function device is passed over.
        for (int plug = 1; unit(plug); plug++) {
            PDEVICE_OBJECT fdo = function_device(plug);
            if (!fdo) continue;
            PcSubdeviceInfo subdevices[kMostSubdevices];
            // The clamp keeps the loops inside the array even if the call gives a number above its
            // size.
            ULONG count = std::min(PcSubdevices(fdo, subdevices, kMostSubdevices), kMostSubdevices);
            for (ULONG i = 0; i < count; i++)
                out.push_back("subdevice " + std::to_string(plug) + " " + name_text(subdevices[i].Name));
            PcConnectionInfo connections[2 * kMostSubdevices];
            ULONG links =
                std::min(PcPhysicalConnections(fdo, connections, 2 * kMostSubdevices), 2 * kMostSubdevices);
            // From and To are indexes into the subdevices array filled above, so the connections
            // must be those of the same device.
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
    if (pin_command(args, out, error)) return true;
    *error =
        "pc: expected \"pc list\", \"pc describe P NAME\", \"pc intersect P NAME PIN LENGTH\" or a pin "
        "command (open, state, format, notify, position, source, sink, close)";
    return true;
}

namespace {

std::u16string wide(std::string_view name) { return std::u16string(name.begin(), name.end()); }

// The render source's ramp in the pin's sample width, from the stream's byte index.
VOID fill_ramp(PVOID context, PUCHAR data, ULONG index, ULONG bytes) {
    const auto& pin = *static_cast<const Session::PortClassPin*>(context);
    ULONG width = pin.bits / 8, block = width * pin.channels;
    uint64_t top = uint64_t(1) << (pin.bits - 1);
    for (ULONG at = 0; at < bytes; at++) {
        // Each byte is worked out from its place in the stream alone, so a call may begin or end
        // in the middle of a sample. For 16-bit stereo, width is 2 and block 4, so byte 6 is frame
        // 1, channel 1, part 0.
        ULONG byte = index + at, frame = byte / block, channel = byte % block / width, part = byte % width;
        // Values stay in 0 to top - 1, the non-negative half of the signed range, and the second
        // channel runs down while the first runs up. With 16 bits and STEP 1, frame 1 gives 1 and
        // 32768 - 1 - 1 = 32766, so byte 6 is 0xFE. The 64-bit product cannot overflow, as
        // pin_command limits STEP to 0xFFFFFF.
        uint64_t first = uint64_t(frame) * pin.step % top;
        uint64_t value = channel == 0 ? first : top - 1 - first;
        data[at] = pin.step ? UCHAR(value >> (8 * part)) : 0;
    }
}

// The index is ignored: bytes are kept in the order of the calls. pins_ owns the PortClassPin by
// pointer, so the address in context does not move when other pins come and go.
VOID keep_capture(PVOID context, PUCHAR data, ULONG, ULONG bytes) {
    auto& pin = *static_cast<Session::PortClassPin*>(context);
    pin.sunk.insert(pin.sunk.end(), data, data + bytes);
}

// Gives nothing for a word without hex=, for text that parse_hex_bytes refuses, or for fewer bytes
// than a KSDATAFORMAT, so callers can pass the data on as that type.
std::optional<std::vector<uint8_t>> format_word(std::string_view word) {
    if (word.substr(0, 4) != "hex=") return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = parse_hex_bytes(word.substr(4));
    // The port class hands over a whole header with its own size.
    if (!bytes || bytes->size() < sizeof(KSDATAFORMAT)) return std::nullopt;
    ULONG size = ULONG(bytes->size());
    // FormatSize is the first member of KSDATAFORMAT, so the blob's true length replaces whatever
    // size was typed.
    std::memcpy(bytes->data(), &size, sizeof size);
    return bytes;
}

// The format's channels and bits when it has a WAVEFORMATEX.
void take_shape(Session::PortClassPin& pin, const std::vector<uint8_t>& format) {
    if (format.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return;
    WAVEFORMATEX wave;
    // Copied out because the bytes behind the header need not be aligned for WAVEFORMATEX.
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof wave);
    // Other shapes leave the pin as it was; a zero channel count or width taken over here would
    // make fill_ramp divide by zero.
    if (wave.nChannels >= 1 && wave.nChannels <= 2 &&
        (wave.wBitsPerSample == 16 || wave.wBitsPerSample == 24 || wave.wBitsPerSample == 32)) {
        pin.channels = wave.nChannels;
        pin.bits = wave.wBitsPerSample;
    }
}

// A capture pin's bytes into its sink's file, when it has one.
void write_sink(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (path.empty()) return;
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

}  // namespace

// Plug 0 closes the pins of all units; another number closes just that unit's.
void Session::close_pins(int plug) {
    for (auto it = pins_.begin(); it != pins_.end();) {
        if (plug && it->second->plug != plug) {
            ++it;
            continue;
        }
        // The pin is closed before its bytes are written and before erase frees the PortClassPin,
        // since a data callback uses that object while the pin is open.
        PcClosePin(it->second->pin);
        write_sink(it->second->sink_path, it->second->sunk);
        it = pins_.erase(it);
    }
}

bool Session::pin_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                          std::optional<std::string>* error) {
    std::string_view sub = args[1];
    auto usage = [&](const char* form) {
        *error = std::string("pc ") + std::string(sub) + ": expected \"" + form + "\"";
        return true;
    };
    if (sub == "intersect") {
        if (args.size() != 6) return usage("pc intersect P NAME PIN LENGTH");
        std::optional<uint64_t> plug = parse_number(args[2]);
        std::optional<uint64_t> pin = parse_number(args[4]);
        std::optional<uint64_t> length = parse_number(args[5]);
        if (!plug || !pin || !length || *plug > 64 || *length > 4096)
            return usage("pc intersect P NAME PIN LENGTH");
        std::vector<uint8_t> result(*length);
        ULONG produced = 0;
        std::u16string name = wide(args[3]);
        NTSTATUS status = PcIntersect(function_device(int(*plug)), name.c_str(), ULONG(*pin), ULONG(*length),
                                      result.empty() ? nullptr : result.data(), &produced);
        std::string hex;
        // Bytes are shown only on success and never beyond the buffer. The length is printed in
        // either case, so LENGTH 0, which passes a null buffer, still shows what the call gave.
        for (size_t i = 0; NT_SUCCESS(status) && i < produced && i < result.size(); i++) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", result[i]);
            hex += pair;
        }
        out.push_back("pc intersect status=" + status_text(status) + " length=" + std::to_string(produced) +
                      " hex=" + hex);
        return true;
    }
    if (sub == "open") {
        if (args.size() != 6) return usage("pc open TAG P PIN hex=FORMAT (a new TAG)");
        std::optional<uint64_t> plug = parse_number(args[3]);
        std::optional<uint64_t> pin = parse_number(args[4]);
        std::optional<std::vector<uint8_t>> format = format_word(args[5]);
        if (!plug || !pin || !format || *plug > 64 || pins_.count(args[2]))
            return usage("pc open TAG P PIN hex=FORMAT (a new TAG)");
        auto opened = std::make_unique<PortClassPin>();
        opened->plug = int(*plug);
        take_shape(*opened, *format);
        PDEVICE_OBJECT fdo = function_device(opened->plug);
        std::vector<PcSubdeviceInfo> subdevices(kMostSubdevices);
        ULONG count =
            fdo ? std::min(PcSubdevices(fdo, subdevices.data(), kMostSubdevices), kMostSubdevices) : 0;
        const WCHAR* name = nullptr;
        // With several subdevices that have Wave set, the last one is taken; with none, name stays
        // null and the line shows STATUS_INVALID_PARAMETER without an attempt to open.
        for (ULONG i = 0; i < count; i++) {
            if (subdevices[i].Wave) name = subdevices[i].Name;
        }
        NTSTATUS status = name ? PcOpenPin(fdo, name, ULONG(*pin),
                                           reinterpret_cast<PKSDATAFORMAT>(format->data()), &opened->pin)
                               : STATUS_INVALID_PARAMETER;
        std::string line = "pc open " + std::string(args[2]) + " status=" + status_text(status);
        // Only an opened pin enters pins_; after a failure the object is freed on return and the
        // tag can be used again.
        if (NT_SUCCESS(status)) {
            line += " buffer=" + std::to_string(PcPinBufferSize(opened->pin));
            pins_.emplace(std::string(args[2]), std::move(opened));
        }
        out.push_back(line);
        return true;
    }
    // Unknown words leave before the tag is looked up, so they get the general usage text and not
    // a complaint about a pin that is not open.
    if (sub != "state" && sub != "format" && sub != "notify" && sub != "position" && sub != "source" &&
        sub != "sink" && sub != "close")
        return false;
    auto found = args.size() >= 3 ? pins_.find(args[2]) : pins_.end();
    if (found == pins_.end()) {
        *error = "pc " + std::string(sub) + ": no open pin " + std::string(args.size() >= 3 ? args[2] : "");
        return true;
    }
    PortClassPin& pin = *found->second;
    std::string tag(args[2]);
    if (sub == "state") {
        // The order matches KSSTATE, where STOP is 0 and RUN is 3, so the index found is cast
        // straight to the state.
        static const char* const kStates[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
        int state = -1;
        for (int i = 0; i < 4 && args.size() == 4; i++) {
            if (args[3] == kStates[i]) state = i;
        }
        if (state < 0) return usage("pc state TAG STOP|ACQUIRE|PAUSE|RUN");
        NTSTATUS status = PcSetPinState(pin.pin, KSSTATE(state));
        out.push_back("pc state " + tag + " status=" + status_text(status));
    } else if (sub == "format") {
        std::optional<std::vector<uint8_t>> format = args.size() == 4 ? format_word(args[3]) : std::nullopt;
        if (!format) return usage("pc format TAG hex=FORMAT");
        NTSTATUS status = PcSetPinFormat(pin.pin, reinterpret_cast<PKSDATAFORMAT>(format->data()));
        // A refused format leaves the old shape, so fill_ramp goes on with the layout it had.
        if (NT_SUCCESS(status)) take_shape(pin, *format);
        out.push_back("pc format " + tag + " status=" + status_text(status));
    } else if (sub == "notify") {
        std::optional<uint64_t> ms = args.size() == 4 ? parse_number(args[3]) : std::nullopt;
        if (!ms || *ms > 0xFFFFFFFF) return usage("pc notify TAG MS");
        out.push_back("pc notify " + tag +
                      " interval=" + std::to_string(PcSetPinNotification(pin.pin, ULONG(*ms))));
    } else if (sub == "position") {
        ULONG bytes = 0;
        LONGLONG normalized = 0;
        PcPinPosition(pin.pin, &bytes, &normalized);
        out.push_back("pc position " + tag + " bytes=" + std::to_string(bytes) +
                      " normalized=" + std::to_string(normalized));
    } else if (sub == "source") {
        std::optional<uint64_t> step = args.size() == 4 && args[3].substr(0, 5) == "ramp:"
                                           ? parse_number(args[3].substr(5))
                                           : std::nullopt;
        if (!step || *step > 0xFFFFFF) return usage("pc source TAG ramp:STEP");
        // The step is set before the callback is registered, so the first call already sees it.
        // STEP 0 plays silence.
        pin.step = ULONG(*step);
        PcSetPinData(pin.pin, fill_ramp, &pin);
    } else if (sub == "sink") {
        if (args.size() != 4) return usage("pc sink TAG PATH");
        // The path is only stored here; the file is written when the pin closes.
        pin.sink_path = std::string(args[3]);
        PcSetPinData(pin.pin, keep_capture, &pin);
    } else {
        if (args.size() != 3) return usage("pc close TAG");
        PcPin* closing = pin.pin;
        std::string path = pin.sink_path;
        std::vector<uint8_t> sunk = std::move(pin.sunk);
        pins_.erase(found);
        PcClosePin(closing);
        write_sink(path, sunk);
        out.push_back("pc close " + tag + " status=" + status_text(STATUS_SUCCESS));
    }
    return true;
}

}  // namespace tvkd_sim
