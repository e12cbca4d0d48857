// tvkd-sim's stream commands: the unit's capture clock and faults, clients
// attached to the engine as the driver's clients attach, their positions and
// what they played and recorded; and the events of both streams as the bus
// and the engine see them.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "windows/kernel/device_context.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/streaming_engine.h"
#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {
namespace {

// The default unit's audio endpoints and its capture interface.
constexpr UCHAR kPlaybackEndpoint = 0x01;
// Bit 7 of a USB endpoint address gives the direction: 0x82 is IN endpoint 2, while the playback
// endpoint 0x01 is OUT.
constexpr UCHAR kCaptureEndpoint = 0x82;
// Base for play-latency=K, so that K counts the frames by which playback starts later than
// capture.
constexpr ULONG kCaptureStartLatency = 2;  // the bus's own
constexpr LONG kDeviceRate = 44100;

// Builds the reason for a malformed command, for example: detach: expected "detach P play|rec|ds".
std::string usage(std::string_view command, std::string_view form) {
    return std::string(command) + ": expected \"" + std::string(form) + "\"";
}

// Joins packet lengths with commas, so 264 and 270 give "264,270". An empty list gives "-", which
// keeps the bytes= field from being blank in a line that scripts split at spaces.
std::string lengths_text(const std::vector<ULONG>& lengths) {
    std::string text;
    for (ULONG length : lengths) {
        text += (text.empty() ? "" : ",") + std::to_string(length);
    }
    return text.empty() ? "-" : text;
}

// Compares with STATUS_SUCCESS itself rather than using NT_SUCCESS, so another success code such
// as STATUS_PENDING would print as "err".
std::string transfer_status(NTSTATUS status) {
    return status == STATUS_SUCCESS ? "ok" : status == STATUS_CANCELLED ? "cancelled" : "err";
}

// The event lines of one transfer event; none for phases the tool does not print.
std::optional<std::string> transfer_line(int plug, const winsim::TransferEvent& e) {
    using Phase = winsim::TransferEvent::Phase;
    // The optional fields print "-" when the bus gives no value, so the line keeps the same number
    // of fields. A capture of two packets may read "cap 1 n=12 frame=340 bytes=264,264 status=ok".
    std::string unit = " " + std::to_string(plug) + " n=" + std::to_string(e.number);
    std::string frame = e.start_frame ? std::to_string(*e.start_frame) : "-";
    std::string answers = e.answers ? std::to_string(*e.answers) : "-";
    if (e.in) {
        // A capture is printed as it completes, because its packet lengths and status are results
        // of the transfer. A playback transfer is printed at its submission instead, when its
        // lengths are already chosen.
        if (e.phase == Phase::Completing) {
            return "cap" + unit + " frame=" + frame + " bytes=" + lengths_text(e.packet_lengths) +
                   " status=" + transfer_status(e.status);
        }
        // A refused capture has neither a frame nor data, so both fields are fixed to "-". A
        // cancelled status is told apart from other refusals.
        if (e.phase == Phase::Refused) {
            return "cap" + unit +
                   " frame=- bytes=- status=" + (e.status == STATUS_CANCELLED ? "cancelled" : "refused");
        }
        return std::nullopt;
    }
    std::string line = "play" + unit + " frame=" + frame + " bytes=" + lengths_text(e.packet_lengths) +
                       " answers=" + answers;
    // The plain line means the transfer was submitted. The status field is added just for held and
    // refused transfers, and the remaining phases of a playback transfer print nothing.
    switch (e.phase) {
        case Phase::Submitted:
            return line;
        case Phase::Held:
            return line + " status=held";
        case Phase::Refused:
            return line + " status=" + (e.status == STATUS_CANCELLED ? "cancelled" : "refused");
        default:
            return std::nullopt;
    }
}

// Reads the start-up state and the distance under one hold of DataLock, so that both belong to the
// same moment. The distance is the first playback frame minus the first capture frame: 1005 and
// 1002 give 3, and a negative value means playback began first. The caller must not already hold
// DataLock.
LONG startup_state(StreamingEngine* engine, LONG* distance) {
    SpinLockGuard lock(&engine->DataLock);
    *distance = engine->FirstPlaybackFrame - engine->FirstCaptureFrame;
    return engine->StartupState;
}

// "select-interface interface=I alternate=A -> status=0x00000000 ...": the
// alternate setting the unit took for the capture interface, or -1.
int capture_alternate(const winsim::ControlRecord& record) {
    // The match is on the text of the record's line, so a change to the bus's wording would
    // silently end the "streams" events. Interface 2 is the capture interface here.
    constexpr std::string_view prefix = "select-interface interface=2 alternate=";
    // A failed request leaves the setting as it was, so it counts as no change, like a request for
    // another interface.
    if (record.kind != winsim::ControlKind::SelectInterface || record.line.rfind(prefix, 0) != 0 ||
        !NT_SUCCESS(record.status)) {
        return -1;
    }
    // Reads a single digit after the prefix: "alternate=1 -> ..." gives '1' - '0' = 1. A line that
    // ended at the prefix would give the string's terminating NUL, hence a negative number, which
    // the caller also takes as no setting.
    return record.line[prefix.size()] - '0';
}

// Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte, either of which
// would corrupt sample data. An empty file gives an empty vector, and nullopt is kept for a file
// that does not open.
std::optional<std::vector<uint8_t>> read_bytes(std::string_view path) {
    std::ifstream file{std::string(path), std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces an existing file. A stream that failed to open stays failed through the write, so the
// one test at the end covers the open as well as the write.
bool write_bytes(std::string_view path, const std::vector<uint8_t>& bytes) {
    std::ofstream file{std::string(path), std::ios::binary};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// NAME=VALUE options of a command, each once.
struct Options {
    // The transparent comparator std::less<> lets string_view names be looked up without building
    // a string.
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::string> error;

    // Parses from args[first] on and stops at the first bad word, leaving its reason in error.
    // Callers must check error before they use the values. Required options are not checked here:
    // the getters answer nothing for a missing one.
    Options(const std::vector<std::string_view>& args, size_t first,
            std::initializer_list<std::string_view> known) {
        for (size_t i = first; i < args.size() && !error; ++i) {
            // Splits at the first '=', so a value may contain more of them: data=a=b.raw has the
            // name data and the value a=b.raw. Without '=' the name is the whole word, and the
            // npos test below rejects it.
            size_t equals = args[i].find('=');
            std::string_view name = args[i].substr(0, equals);
            if (equals == std::string_view::npos ||
                std::find(known.begin(), known.end(), name) == known.end() || values.count(name)) {
                error = "unknown or repeated option " + std::string(args[i]);
            } else {
                values.emplace(std::string(name), std::string(args[i].substr(equals + 1)));
            }
        }
    }
    // A missing option and one that is not a number both give nullopt, so callers report the two
    // with the same message.
    std::optional<uint64_t> number(std::string_view name) const {
        auto found = values.find(name);
        return found == values.end() ? std::nullopt : parse_number(found->second);
    }
    // The pointer refers into values and is valid as long as this Options object.
    const std::string* text(std::string_view name) const {
        auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second;
    }
};

}  // namespace

// Swaps the contents out under the mutex and leaves an empty vector in the same shared object. The
// callbacks of watch_unit hold that object, so replacing events_ itself would send their later
// lines to a list nobody reads.
std::vector<std::string> Session::take_events() {
    std::lock_guard<std::mutex> lock(*events_mutex_);
    return std::exchange(*events_, {});
}

// Wraps the unit's three callbacks before it is plugged: each runs the caller's own callback
// first, then may add trace lines. The plug number is not known yet, so the callbacks share the
// watch and read the number from it at each event.
void Session::watch_unit(winsim::UsbUnitOptions& options, const std::shared_ptr<UnitWatch>& watch) {
    auto events = events_;
    auto mutex = events_mutex_;
    // The lambda owns shares of the list and its mutex, and takes the lock for each line because
    // bus callbacks come from several threads. The kernel below is held by plain pointer, so the
    // callbacks must not run after the session's kernel is gone.
    auto push = [events, mutex](std::string line) {
        std::lock_guard<std::mutex> lock(*mutex);
        events->push_back(std::move(line));
    };
    winsim::Kernel* kernel = kernel_.get();
    auto frame = [kernel] { return std::to_string(winsim::UsbBus::of(*kernel).frame()); };
    // The caller's callback is moved out before on_control is replaced, and the new lambda holds
    // it by value. Calling options.on_control from inside the lambda would run the lambda itself
    // again.
    std::function<void(const winsim::ControlRecord&)> control = std::move(options.on_control);
    options.on_control = [watch, push, frame, control](const winsim::ControlRecord& record) {
        if (control) {
            control(record);
        }
        int alternate = capture_alternate(record);
        // Prints changes only. Streaming starts as false, so a first selection of alternate 0 is
        // silent, alternate 1 prints "on", and a second alternate 1 is silent again. Settings
        // other than 1 count as off.
        if (alternate < 0 || (alternate == 1) == watch->streaming) {
            return;
        }
        watch->streaming = alternate == 1;
        push("streams " + std::to_string(watch->number.load()) + (watch->streaming ? " on" : " off") +
             " frame=" + frame());
    };
    std::function<void(const winsim::BulkEvent&)> bulk = std::move(options.on_bulk);
    auto trace = trace_usb_;
    // The start time is copied at the plug, so this unit's bulk lines keep counting from the
    // driver load that was current then.
    int64_t start = clock_start_;
    options.on_bulk = [watch, push, bulk, trace, kernel, start](const winsim::BulkEvent& e) {
        if (bulk) {
            bulk(e);
        }
        // A read is traced at its completion, when its byte count is known. A write is traced both
        // when it is submitted and when it is done.
        if (!trace->load() || (e.in && !e.done)) {
            return;
        }
        push(bulk_text(watch->number.load(), e, (kernel->interrupt_time() - start) / winsim::kMillisecond));
    };
    std::function<void(const winsim::TransferEvent&)> transfer = std::move(options.on_transfer);
    auto cycles = trace_cycle_;
    options.on_transfer = [watch, push, transfer, cycles, kernel](const winsim::TransferEvent& e) {
        if (transfer) {
            transfer(e);
        }
        int plug = watch->number.load();
        // The cycle line is pushed ahead of the "cap" line of the same event, so in the answers a
        // cycle precedes the transfer it describes.
        if (cycles->load()) {
            if (std::optional<std::string> line =
                    cycle_text(plug, watch->traced.load(), e, kernel->interrupt_time())) {
                push(*line);
            }
        }
        if (std::optional<std::string> line = transfer_line(plug, e)) {
            push(*line);
        }
        // The engine is null until attach_client stores it, so no "aligned" line can appear before
        // the first client. Playback events are skipped because the start-up is followed on
        // capture completions.
        StreamingEngine* engine = watch->engine.load();
        if (!engine || !e.in) {
            return;
        }
        // The start-up ends while the engine processes this capture.
        LONG distance = 0;
        if (e.phase == winsim::TransferEvent::Completing) {
            // Remembers the state from before the engine handles this capture. The Completed event
            // of the same transfer compares against it, so the line marks the transition and names
            // the capture that caused it.
            watch->startup = startup_state(engine, &distance);
        } else if (e.phase == winsim::TransferEvent::Completed && watch->startup != kAligned &&
                   startup_state(engine, &distance) == kAligned) {
            // With the state stored as aligned, a further Completed event gives no second line. A
            // restart is noticed because the next Completing event reads the state afresh.
            watch->startup = kAligned;
            push("aligned " + std::to_string(plug) + " D=" + std::to_string(distance) +
                 " at=" + std::to_string(e.number));
        }
    };
}

// The two levels of optional carry three answers: an outer nullopt means the option is not one of
// these, an empty inner one means it was accepted, and an inner text is the error. Accepted values
// wait in the plug_ members until apply_stream_options, as there is no unit to set them on yet.
std::optional<std::optional<std::string>> Session::stream_option(std::string_view option) {
    size_t equals = option.find('=');
    std::string_view name = option.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
    if (name == "rate") {
        // Hz, with up to three decimals.
        size_t point = value.find('.');
        std::string_view whole = value.substr(0, point);
        std::string fraction = point == std::string_view::npos ? "" : std::string(value.substr(point + 1));
        std::optional<uint64_t> hz = parse_number(whole);
        // Padding on the right turns the fraction into thousandths: "5" becomes "500" and an
        // absent fraction "000". A longer fraction is cut here but refused below by its size.
        std::optional<uint64_t> thousandths = parse_number((fraction + "000").substr(0, 3));
        // The prefix test is needed because parse_number also takes hexadecimal, which makes no
        // sense beside a decimal fraction.
        if (!hz || *hz < 1000 || *hz > 200000 || fraction.size() > 3 || !thousandths ||
            whole.substr(0, 2) == "0x") {
            return std::optional<std::string>("rate=HZ needs a rate of 1000 to 200000 Hz, up to 3 decimals");
        }
        // Kept in thousandths of a hertz, so that the rate stays an integer: rate=44100.5 gives
        // 44100 * 1000 + 500 = 44100500.
        plug_rate_ = *hz * 1000 + *thousandths;
        return std::optional<std::string>();
    }
    if (name == "play-latency") {
        std::optional<uint64_t> frames = parse_number(value);
        if (!frames || *frames > 100) {
            return std::optional<std::string>("play-latency=K needs a count of frames up to 100");
        }
        plug_play_latency_ = static_cast<ULONG>(*frames);
        return std::optional<std::string>();
    }
    if (name == "in-data") {
        std::optional<std::vector<uint8_t>> bytes = read_bytes(value);
        // At least one whole frame is required, so an empty file is refused like an unreadable
        // one.
        if (!bytes || bytes->size() < winsim::kUsbFrameBytes) {
            return std::optional<std::string>("in-data=FILE needs a readable file of whole 6-byte frames");
        }
        plug_in_data_ = std::move(*bytes);
        return std::optional<std::string>();
    }
    return std::nullopt;
}

// Called once the unit exists. An option that was not given leaves the unit's own default in
// place.
void Session::apply_stream_options(winsim::UsbUnit& unit) {
    if (plug_rate_) {
        unit.set_capture_rate(*plug_rate_);
    }
    if (plug_play_latency_) {
        // The option is relative to the capture latency: play-latency=3 sets 2 + 3 = 5 frames on
        // the playback endpoint, and play-latency=0 makes both streams start with the same
        // latency.
        unit.set_start_latency(kPlaybackEndpoint, kCaptureStartLatency + *plug_play_latency_);
    }
    if (plug_in_data_) {
        unit.set_capture_data(std::move(*plug_in_data_));
    }
    // The options belong to one plug. Without the resets the next unit would inherit them, and its
    // capture data would be the vector already moved from.
    plug_rate_.reset();
    plug_play_latency_.reset();
    plug_in_data_.reset();
}

// The "InfPath" value of a unit's driver key: REG_SZ of the text with its NUL,
// or of raw bytes, or no value.
std::optional<std::string> Session::inf_path(const std::vector<std::string_view>& args,
                                             std::vector<std::string>& out) {
    // The unit need not be plugged: the value goes into the driver key of that number, so a script
    // can prepare it before the driver starts on the unit. The caller has checked that args[2]
    // begins with "infpath=", which is the 8 characters cut off below.
    std::optional<uint64_t> plug = parse_number(args[1]);
    if (!plug || *plug == 0 || *plug > 9999) {
        return usage("unit", "unit P infpath=TEXT|hex:HEX|none");
    }
    std::string_view value = args[2].substr(8);
    // Works on a copy of the registry and hands it back at the end, so a bad hex string returns
    // with the kernel's registry unchanged.
    winsim::RegistryTree tree = kernel_->registry();
    const std::string path = winsim::Kernel::driver_key(static_cast<int>(*plug));
    const std::u16string key(path.begin(), path.end());
    winsim::RegistryKey* driver_key = tree.create(key);
    // Values are keyed by their folded name, so the erase must fold too. It runs in every case,
    // which is how "none" ends with no value and a new text replaces the old one.
    driver_key->values.erase(winsim::fold_name(u"InfPath"));
    if (value != "none") {
        std::vector<uint8_t> data;
        if (value.substr(0, 4) == "hex:") {
            std::optional<std::vector<uint8_t>> bytes = parse_hex_bytes(value.substr(4));
            if (!bytes) {
                return "unit: infpath=hex:HEX needs pairs of hexadecimal digits";
            }
            // Raw bytes are stored as given, with no NUL added, so a script can make a string that
            // is unterminated or of odd length.
            data = *bytes;
        } else {
            // Widens each character to UTF-16LE by adding a zero byte, which is right for ASCII
            // text. "ab" becomes 61 00 62 00 and then 00 00 for the NUL, 6 bytes in all.
            for (char c : value) {
                data.push_back(static_cast<uint8_t>(c));
                data.push_back(0);
            }
            data.push_back(0);
            data.push_back(0);
        }
        driver_key->set(u"InfPath", 1, std::move(data));  // REG_SZ
    }
    kernel_->set_registry(std::move(tree));
    out.push_back("unit " + std::to_string(*plug) + " infpath");
    return std::nullopt;
}

std::optional<std::string> Session::unit_command(const std::vector<std::string_view>& args,
                                                 std::vector<std::string>& out) {
    constexpr std::string_view form =
        "unit P short MS BYTES | unit P error MS COUNT | unit P refuse capture|playback N | unit P stall MS "
        "COUNT | unit P infpath=TEXT|hex:HEX|none";
    // The infpath form has three words and the others have five, so it must be taken out before
    // the count is checked. It also works without a plugged unit, which the lookup below would
    // refuse.
    if (args.size() == 3 && args[2].substr(0, 8) == "infpath=") {
        return inf_path(args, out);
    }
    std::optional<uint64_t> plug = args.size() == 5 ? parse_number(args[1]) : std::nullopt;
    std::optional<winsim::UsbUnit> target = plug ? unit(static_cast<int>(*plug)) : std::nullopt;
    if (!plug) {
        return usage("unit", form);
    }
    if (!target) {
        return "unit: no unit " + std::to_string(*plug);
    }
    std::string_view what = args[2];
    std::optional<uint64_t> first = parse_number(args[3]), second = parse_number(args[4]);
    // The MS of a command is relative to the bus's frame offset, while the unit's calls take bus
    // frame numbers. With an offset of 100, "unit 1 error 500 3" fails 3 capture frames from frame
    // 600.
    uint64_t offset = winsim::UsbBus::of(*kernel_).frame_offset();
    // Handled ahead of the common number check because its fourth word is a name, so first is
    // empty for a valid command.
    if (what == "refuse") {
        if ((args[3] != "capture" && args[3] != "playback") || !second || *second < 1 || *second > 1000000) {
            return usage("unit", form);
        }
        target->refuse_after_open(args[3] == "capture" ? kCaptureEndpoint : kPlaybackEndpoint,
                                  static_cast<int>(*second));
    } else if (!first || !second || *first > 1000000000 || *second > 1000000000) {
        return usage("unit", form);
    } else if (what == "short") {
        if (*second > 0xFFFFFFFF) {
            return usage("unit", form);
        }
        target->set_capture_length(offset + *first, static_cast<ULONG>(*second));
    } else if (what == "error") {
        target->fail_frames(kCaptureEndpoint, offset + *first, *second);
    } else if (what == "stall") {
        target->stall(kPlaybackEndpoint, offset + *first, *second);
    } else {
        return usage("unit", form);
    }
    // The answer repeats the command with single spaces between the words, whatever spacing the
    // script used.
    std::string line;
    for (std::string_view word : args) {
        line += (line.empty() ? "" : " ") + std::string(word);
    }
    out.push_back(line);
    return std::nullopt;
}

const char* Session::kind_name(ClientKind kind) {
    return kind == ClientKind::Play ? "play" : kind == ClientKind::Rec ? "rec" : "ds";
}

// Fills the derived fields so that they agree with each other. Stereo at 24 bits gives BlockAlign
// 2 * 24 / 8 = 6, AverageBytesPerSecond 44100 * 6 = 264600 and SampleKind 3 + 4 = 7; mono at 16
// bits gives 2, 88200 and 2.
WaveFormatBlock Session::pcm_format(USHORT channels, USHORT bits) {
    WaveFormatBlock format{};
    format.FormatTag = kWaveFormatPcm;
    format.Channels = channels;
    format.SamplesPerSecond = static_cast<ULONG>(kDeviceRate);
    format.BlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.AverageBytesPerSecond = format.SamplesPerSecond * format.BlockAlign;
    format.BitsPerSample = bits;
    format.Size = 18;
    format.SampleKind = bits / 8 + (channels == 2 ? 4 : 0);
    return format;
}

std::vector<uint8_t> Session::pair_frames(size_t frames, int32_t left, int32_t right, int bytes_per_sample) {
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < frames; ++k) {
        for (int32_t sample : {left, right}) {
            // Shifting the unsigned form takes the bytes from the low end without depending on the
            // sign. In 3 bytes, -2 gives FE FF FF and 0x1234 gives 34 12 00.
            auto bits = static_cast<uint32_t>(sample);
            for (int b = 0; b < bytes_per_sample; ++b) {
                bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
            }
        }
    }
    return bytes;
}

// Checks first, then fills in the client, and attaches it to the engine last, since the engine may
// use the buffer and format from that call on. The memory belongs to the UnitClients entry and
// must stay until detach_client has taken the client off the engine.
std::optional<std::string> Session::attach_client(int plug, ClientKind kind, const WaveFormatBlock& format,
                                                  std::vector<uint8_t> bytes, bool loop, LONG* result) {
    DeviceContext* context = device(plug);
    if (!context) {
        return "unit " + std::to_string(plug) + " does not run";
    }
    // The entry is on the heap and stays in the map after a detach, so addresses inside it hold
    // while other units are added. It may exist with no client attached, which is why other
    // methods test the flags or device as well.
    std::unique_ptr<UnitClients>& clients = clients_[plug];
    if (!clients) {
        clients = std::make_unique<UnitClients>();
    }
    // After a restart the same plug can have a new DeviceContext while old clients still hold the
    // former one. Mixing them would make detach_client use the wrong engine for some of them.
    if (clients->device && clients->device != context) {
        return "unit " + std::to_string(plug) + " still has clients of its former start";
    }
    bool& attached = kind == ClientKind::Play  ? clients->play
                     : kind == ClientKind::Rec ? clients->rec
                                               : clients->ds;
    if (attached) {
        return "unit " + std::to_string(plug) + " has a " + kind_name(kind) + " client already";
    }
    // Cuts a partial frame off the end: 10 bytes at a BlockAlign of 4 become 8. Fewer bytes than
    // one frame leave nothing and are refused.
    bytes.resize(bytes.size() / format.BlockAlign * format.BlockAlign);
    if (bytes.empty()) {
        return std::string("a ") + kind_name(kind) + " client needs a buffer of at least one frame";
    }
    StreamingEngine* engine = &context->Engine;
    ClientAttachment* record;
    if (kind == ClientKind::Ds) {
        // The shared block carries the buffer as an address, hence the separate memory below 4 GiB
        // instead of the vector the pins use.
        clients->ds_buffer = std::make_unique<winsim::LowMemory>(bytes.size());
        std::memcpy(clients->ds_buffer->data(), bytes.data(), bytes.size());
        clients->ds_block = std::make_unique<DsSharedBlock>();
        DsSharedBlock& block = *clients->ds_block;
        block.Format = format;
        block.BufferAddress = clients->ds_buffer->address();
        block.BufferSize = static_cast<ULONG>(bytes.size());
        block.BufferFrames = static_cast<LONG>(bytes.size() / format.BlockAlign);
        block.Looping = loop ? 1 : 0;
        block.Playing = 1;
        DirectSoundClient* client = &engine->DirectSound;
        // Format and block are set before Start, and the block already says Playing, so the client
        // is complete when it starts.
        client->SetFormat(&format, kDeviceRate);
        client->SetBlock(&block);
        client->SetTapWindows();
        client->Start();
        record = &client->Attachment;
    } else {
        std::vector<uint8_t>& buffer = kind == ClientKind::Play ? clients->play_buffer : clients->rec_buffer;
        // The vector is moved into place before its data pointer is handed to the pin. Resizing or
        // reassigning it while the pin is attached would leave the pin with a dangling pointer.
        buffer = std::move(bytes);
        PortClassPinClient* pin = kind == ClientKind::Play ? &engine->PlaybackPin : &engine->RecordingPin;
        pin->SetFormat(&format);
        pin->SetBuffer(buffer.data(), static_cast<ULONG>(buffer.size()));
        pin->ResetPositions();
        pin->SetRunning(1);
        record = &pin->Attachment;
    }
    attached = true;
    // The unit held open as an application holds it while it streams.
    if (!clients->handle) {
        std::string path = std::string(kTvkd98Me ? "\\\\.\\Tvkd636000" : "\\\\.\\Tvkd736000") +
                           std::to_string(context->ControlDevice.UnitNumber);
        winsim::OpenResult opened = kernel_->process(process_).open(path);
        if (NT_SUCCESS(opened.status)) {
            clients->handle = Handle{process_, opened.handle};
        }
    }
    clients->device = context;
    // Published before the attach call, so a start-up that completes while the call runs still
    // gives its "aligned" line. The attach result goes to the caller uninterpreted; the client is
    // already marked as attached whatever it is.
    watches_[plug]->engine = engine;
    *result = EngineAttachClient(engine, record);
    return std::nullopt;
}

// Undoes attach_client in reverse: off the engine first, then stopped and its buffer pointer
// cleared, and the memory freed after that. Freeing earlier would leave the engine with a pointer
// to released memory.
std::optional<std::string> Session::detach_client(int plug, ClientKind kind) {
    // A lookup with find instead of operator[] keeps a detach of an unknown plug from creating an
    // entry, which also lets detach_all call this while it walks the map.
    auto found = clients_.find(plug);
    UnitClients* clients = found == clients_.end() ? nullptr : found->second.get();
    bool* attached = !clients                   ? nullptr
                     : kind == ClientKind::Play ? &clients->play
                     : kind == ClientKind::Rec  ? &clients->rec
                                                : &clients->ds;
    if (!attached || !*attached) {
        return "unit " + std::to_string(plug) + " has no " + kind_name(kind) + " client";
    }
    // The engine lives as long as the DeviceContext, which the open handle
    // keeps after an unplug.
    StreamingEngine* engine = &clients->device->Engine;
    if (kind == ClientKind::Ds) {
        EngineDetachClient(engine, &engine->DirectSound.Attachment);
        engine->DirectSound.Stop();
        engine->DirectSound.SetBlock(nullptr);
        engine->DirectSound.SetTapWindows();
        clients->ds_block.reset();
        clients->ds_buffer.reset();
    } else {
        PortClassPinClient* pin = kind == ClientKind::Play ? &engine->PlaybackPin : &engine->RecordingPin;
        EngineDetachClient(engine, &pin->Attachment);
        pin->SetRunning(0);
        pin->SetBuffer(nullptr, 0);
    }
    *attached = false;
    // The handle goes last, after the final use of engine, because closing it can end the
    // DeviceContext of an unplugged unit. Clearing device then lets a later attach take the unit's
    // new context.
    if (!clients->play && !clients->rec && !clients->ds && clients->handle) {
        kernel_->process(clients->handle->process).close(clients->handle->handle);
        clients->handle.reset();
        clients->device = nullptr;
    }
    return std::nullopt;
}

std::vector<uint8_t> Session::recorded(int plug) {
    auto found = clients_.find(plug);
    if (found == clients_.end() || !found->second->rec) {
        return {};
    }
    // The returned copy is built before the guard's destructor runs, so the whole copy is made
    // under DataLock. A detached client gives an empty result although its old buffer is still in
    // the entry.
    SpinLockGuard lock(&found->second->device->Engine.DataLock);
    return found->second->rec_buffer;
}

std::optional<std::string> Session::attach(const std::vector<std::string_view>& args,
                                           std::vector<std::string>& out) {
    constexpr std::string_view form =
        "attach P play bits=B data=FILE | attach P rec bits=B frames=N | attach P ds bits=B channels=C "
        "data=FILE "
        "loop=0|1";
    // The plug is parsed only when there are enough words, and name stays empty otherwise, so the
    // one condition below covers short commands and bad numbers.
    std::optional<uint64_t> plug = args.size() >= 3 ? parse_number(args[1]) : std::nullopt;
    std::string_view name = plug ? args[2] : std::string_view();
    if (!plug || *plug > 1000 || (name != "play" && name != "rec" && name != "ds")) {
        return usage("attach", form);
    }
    ClientKind kind = name == "play" ? ClientKind::Play : name == "rec" ? ClientKind::Rec : ClientKind::Ds;
    // Each kind has its own list of options, so channels= for a pin client is refused as unknown
    // instead of being ignored.
    Options options(args, 3,
                    kind == ClientKind::Play ? std::initializer_list<std::string_view>{"bits", "data"}
                    : kind == ClientKind::Rec
                        ? std::initializer_list<std::string_view>{"bits", "frames"}
                        : std::initializer_list<std::string_view>{"bits", "channels", "data", "loop"});
    if (options.error) {
        return "attach: " + *options.error;
    }
    std::optional<uint64_t> bits = options.number("bits");
    if (!bits || (*bits != 8 && *bits != 16 && *bits != 24 && *bits != 32)) {
        return "attach: bits=B needs 8, 16, 24 or 32";
    }
    // Pin clients are fixed to stereo without looping. For ds both options are required, as a
    // missing one gives nullopt and ends in the usage text.
    std::optional<uint64_t> channels = kind == ClientKind::Ds ? options.number("channels") : 2;
    std::optional<uint64_t> loop = kind == ClientKind::Ds ? options.number("loop") : 0;
    if (!channels || (*channels != 1 && *channels != 2) || !loop || *loop > 1) {
        return usage("attach", form);
    }
    WaveFormatBlock format = pcm_format(static_cast<USHORT>(*channels), static_cast<USHORT>(*bits));
    std::vector<uint8_t> bytes;
    if (kind == ClientKind::Rec) {
        std::optional<uint64_t> frames = options.number("frames");
        if (!frames || *frames < 1 || *frames > 10000000) {
            return "attach: frames=N needs a count of 1 to 10000000";
        }
        // The size follows from the format: 100 stereo frames at 16 bits are 100 * 4 = 400 zero
        // bytes.
        bytes.assign(*frames * format.BlockAlign, 0);
    } else {
        const std::string* path = options.text("data");
        std::optional<std::vector<uint8_t>> data = path ? read_bytes(*path) : std::nullopt;
        if (!data) {
            return "attach: data=FILE needs a readable file";
        }
        bytes = std::move(*data);
    }
    LONG result = 0;
    if (std::optional<std::string> error =
            attach_client(static_cast<int>(*plug), kind, format, std::move(bytes), *loop != 0, &result)) {
        return "attach: " + *error;
    }
    // Taken after the attach, so events that the call itself caused are printed ahead of its
    // result line.
    std::vector<std::string> events = take_events();
    out.insert(out.end(), events.begin(), events.end());
    out.push_back("attach " + std::to_string(*plug) + " " + std::string(name) + " result=" +
                  std::to_string(result) + " frame=" + std::to_string(winsim::UsbBus::of(*kernel_).frame()));
    return std::nullopt;
}

std::optional<std::string> Session::detach(const std::vector<std::string_view>& args,
                                           std::vector<std::string>& out) {
    std::optional<uint64_t> plug = args.size() == 3 ? parse_number(args[1]) : std::nullopt;
    std::string_view name = plug ? args[2] : std::string_view();
    if (!plug || (name != "play" && name != "rec" && name != "ds")) {
        return usage("detach", "detach P play|rec|ds");
    }
    ClientKind kind = name == "play" ? ClientKind::Play : name == "rec" ? ClientKind::Rec : ClientKind::Ds;
    if (std::optional<std::string> error = detach_client(static_cast<int>(*plug), kind)) {
        return "detach: " + *error;
    }
    std::vector<std::string> events = take_events();
    out.insert(out.end(), events.begin(), events.end());
    out.push_back("detach " + std::to_string(*plug) + " " + std::string(name));
    return std::nullopt;
}

void Session::detach_all() {
    for (auto& [plug, clients] : clients_) {
        for (ClientKind kind : {ClientKind::Play, ClientKind::Rec, ClientKind::Ds}) {
            // The error is dropped on purpose: for a kind that is not attached it just says so.
            // The call leaves the map's entries in place, so the loop's iterator stays valid.
            detach_client(plug, kind);
        }
    }
}

std::optional<std::string> Session::position(const std::vector<std::string_view>& args,
                                             std::vector<std::string>& out) {
    std::optional<uint64_t> plug = args.size() == 2 ? parse_number(args[1]) : std::nullopt;
    if (!plug) {
        return usage("pos", "pos P");
    }
    auto found = clients_.find(static_cast<int>(*plug));
    // The context held by the clients comes first, so positions can still be read after an unplug
    // while a client keeps the unit open. Without one, the unit's current device is used.
    DeviceContext* context = found == clients_.end() ? nullptr : found->second->device;
    if (!context) {
        context = device(static_cast<int>(*plug));
    }
    if (!context) {
        return "pos: unit " + std::to_string(*plug) + " has no engine";
    }
    StreamingEngine* engine = &context->Engine;
    ULONG play, rec;
    LONG ds = 0;
    {
        // One hold of the lock covers the three reads, so the printed positions belong together.
        // It also spans the test of Block and its use; without a DirectSound client ds stays 0.
        SpinLockGuard lock(&engine->DataLock);
        play = engine->PlaybackPin.Offset;
        rec = engine->RecordingPin.Offset;
        if (engine->DirectSound.Block) {
            ds = TvkdReadUnlocked(&engine->DirectSound.Block->PlayPosition);
        }
    }
    out.push_back("pos " + std::to_string(*plug) + " play=" + std::to_string(play) +
                  " rec=" + std::to_string(rec) + " ds=" + std::to_string(ds));
    return std::nullopt;
}

std::optional<std::string> Session::dump(const std::vector<std::string_view>& args,
                                         std::vector<std::string>& out) {
    std::optional<uint64_t> plug = args.size() == 4 ? parse_number(args[1]) : std::nullopt;
    if (!plug || (args[2] != "out" && args[2] != "rec" && args[2] != "midi-out")) {
        return usage("dump", "dump P out FILE | dump P rec FILE | dump P midi-out FILE");
    }
    std::vector<uint8_t> bytes;
    if (args[2] == "midi-out") {
        std::optional<winsim::UsbUnit> target = unit(static_cast<int>(*plug));
        if (!target) {
            return "dump: no unit " + std::to_string(*plug);
        }
        // Every OUT transfer that completed with success, in completion order.
        for (uint32_t packet : target->midi_out()) {
            for (int i = 0; i < 4; i++) {
                // Writes each packet's low byte first: 0x007F3C90 becomes 90 3C 7F 00.
                bytes.push_back(static_cast<uint8_t>(packet >> (8 * i)));
            }
        }
    } else if (args[2] == "out") {
        std::optional<winsim::UsbUnit> target = unit(static_cast<int>(*plug));
        if (!target) {
            return "dump: no unit " + std::to_string(*plug);
        }
        // What played, and what the bus holds for the frames still to come.
        std::vector<winsim::PlayedPacket> played = target->played();
        std::vector<winsim::PlayedPacket> scheduled = target->scheduled();
        played.insert(played.end(), scheduled.begin(), scheduled.end());
        // Both lists can hold packets of other endpoints, whose bytes would otherwise be mixed
        // into the audio. The sort that follows puts the rest in frame order, so the file is one
        // continuous stream.
        std::erase_if(played, [](const auto& packet) { return packet.endpoint != kPlaybackEndpoint; });
        // One packet a frame on the endpoint.
        std::sort(played.begin(), played.end(),
                  [](const auto& a, const auto& b) { return a.frame < b.frame; });
        for (const winsim::PlayedPacket& packet : played) {
            bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
        }
    } else {
        auto found = clients_.find(static_cast<int>(*plug));
        // Checked here because recorded answers an empty vector without a client, which would
        // otherwise give an empty file and a line that looks like success.
        if (found == clients_.end() || !found->second->rec) {
            return "dump: unit " + std::to_string(*plug) + " has no rec client";
        }
        bytes = recorded(static_cast<int>(*plug));
    }
    if (!write_bytes(args[3], bytes)) {
        return "dump: cannot write " + std::string(args[3]);
    }
    out.push_back("dump " + std::to_string(*plug) + " " + std::string(args[2]) +
                  " bytes=" + std::to_string(bytes.size()));
    return std::nullopt;
}

}  // namespace tvkd_sim
