// kwo-engine-run: an OS package played through the engine into a WAV file,
// with MIDI and panel events, as the plug-in's host would play it.
//
//   kwo-engine-run --package PATH --out OUT.wav [--cache DIR] [--card none|md1|md2]
//       [--boot-cycles N] [--fill FRAMES] [--idle-skip on|off] [--portable-dsp]
//       [--events FILE | --midi FILE.mid] [--seconds S] [--rate HZ] [--block N]
//       [--input IN.wav] [--realtime] [--frame OUT.ppm] [--state-in STATE]
//       [--save-timeout S] [--usage]
//
// The engine starts with the Hub's configuration but for the options (the
// cache is a fresh temporary folder unless given, the fill 4,096 frames),
// restoring the saved state of the file STATE when given. Each status change
// is a line ("status Booting 12.5", "status Running from_snapshot=1
// took=0.84", "status Failed TEXT", which ends the run with exit status 1);
// after the first Running line, the outcome of the restore: "restore-report
// None" (no saved state), "restore-report Restored" or "restore-report
// Failed TEXT" (the engine then starts as without it). Once the engine is
// ready the tool is the host's audio thread: S seconds (default 5) at HZ
// (default 44,100; other rates through the host-side converter) in blocks of
// N frames (default 512), the host's input from IN.wav (through the
// input-side converter) or silence. With --realtime each block waits for its
// time on the steady clock; without it a block waits only until the output
// ring holds every frame it takes (with host input or after other events,
// until the ring is at its goal, as a real-time host finds it), so the run
// never underruns and gives the same file as a real-time one.
//
// Timed MIDI is stamped with its time on the port's timeline, ⌊T × 44,100⌋,
// and queued as early as the timed-MIDI ring takes it: it sounds at its time
// in the file (plus the converter's delay), except in the first second, the
// pre-roll, whose MIDI sounds when the engine becomes ready. Other events are
// sent when the rendered output reaches their time.
//
// A save event asks for the engine's state with the plug-in's timeout of
// 1.5 s (S seconds with --save-timeout) on a thread of its own, so that the render never waits for it, and
// writes the delta to its file (under FILE.tmp, renamed into place). When it
// completes it prints "save ok payload=BYTES delta=BYTES wait_ms=MS
// encode_ms=MS delta_ms=MS" or "save failed TEXT": a file that cannot be
// written is such a failure, found before the state is asked for, and does
// not end the run. After the last block the tool waits for every save, a
// real-time run taking further blocks meanwhile (left out of the file).
//
// At the end: "hash HEX", "stats NAME=VALUE ...", "synth ...", "catalog ...",
// with a card "card-image kind=K ..." (K the image's kind: 0 MD-1, 1 MD-2)
// and "card-names ...", "patch-load ..." for each load,
// "controllers-assigned yes|no", and "delay FRAMES" when resampling.
//
// With --usage, what the process spent over the S seconds of audio (from
// the first block to the last), per emulated second: "usage-thread
// name=NAME id=ID cpu_pct=P wakeups_per_s=W preempted_per_s=Q" for each
// thread still there at the end (P the percentage of one core, W the times
// the thread waited and woke again, Q the times it was switched out while
// it could run), then "usage-total cpu_pct=P" for the whole process, ended
// threads included. With --realtime an emulated second is a second of wall
// time, so these are the figures a host sees.
// Errors in arguments or files: a message on standard error, exit status 2.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/audio_port.h"
#include "engine/cache.h"
#include "engine/card_sysex.h"
#include "engine/engine.h"
#include "engine/resample.h"
#include "engine/tools/engine_run_events.h"
#include "engine/usage.h"
#include "kwo/error.h"
#include "kwo/strfmt.h"

namespace {

using namespace kwo_engine;
namespace fs = std::filesystem;
namespace er = kwo_engine::engine_run;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t MAX_EVENTS_FILE = 64u << 20;
// Beyond the delta of any payload the engine saves (at most 2 GiB).
constexpr size_t MAX_STATE_FILE = size_t{3} << 30;
// The plug-in's timeout for a save, the default of --save-timeout.
constexpr double SAVE_TIMEOUT_SECONDS = 1.5;
// A fast run gives up when the engine adds no frame for this long.
constexpr auto STALL_LIMIT = std::chrono::seconds(120);
// How long a fast run leaves the output ring full after sending panel input:
// several of the worker's passes, which rest 0.5 ms each while the ring is full.
constexpr auto PASS_WAIT = std::chrono::milliseconds(3);

struct Options {
    fs::path package;
    fs::path out;
    std::optional<fs::path> cache;
    CardMode card{};
    uint64_t boot_cycles = 15'000'000'000;
    uint64_t fill = 4'096;
    bool idle_skip = true;
    bool portable_dsp = false;
    std::optional<fs::path> events;
    std::optional<fs::path> midi;
    double seconds = 5.0;
    double rate = 44'100.0;
    size_t block = 512;
    std::optional<fs::path> input;
    bool realtime = false;
    std::optional<fs::path> frame;
    std::optional<fs::path> state_in;
    double save_timeout = SAVE_TIMEOUT_SECONDS;
    bool usage = false;
};

void synopsis() {
    std::fprintf(stderr,
                 "usage: kwo-engine-run --package PATH --out OUT.wav [--cache DIR] [--card none|md1|md2]\n"
                 "    [--boot-cycles N] [--fill FRAMES] [--idle-skip on|off] [--portable-dsp]\n"
                 "    [--events FILE | --midi FILE.mid] [--seconds S] [--rate HZ] [--block N]\n"
                 "    [--input IN.wav] [--realtime] [--frame OUT.ppm] [--state-in STATE]\n"
                 "    [--save-timeout S] [--usage]\n");
}

// The message of an error that exit status 2 reports.
int refuse(const kwo::Error& e) {
    std::fprintf(stderr, "kwo-engine-run: %s\n", e.display().c_str());
    return EXIT_USAGE;
}

kwo::Result<uint64_t> parse_count(const std::string& option, const char* text, uint64_t low, uint64_t high) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || n < low || n > high)
        return kwo::fail("%s takes a whole number from %llu to %llu, not '%s'", option.c_str(),
                         static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), text);
    return n;
}

kwo::Result<double> parse_positive(const std::string& option, const char* text, double high) {
    char* end = nullptr;
    const double x = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(x > 0.0) || !(x <= high))
        return kwo::fail("%s takes a number above 0 and at most %g, not '%s'", option.c_str(), high, text);
    return x;
}

kwo::Result<Options> parse_options(int argc, char** argv) {
    Options o;
    bool have_package = false, have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--portable-dsp") {
            o.portable_dsp = true;
            continue;
        }
        if (arg == "--realtime") {
            o.realtime = true;
            continue;
        }
        if (arg == "--usage") {
            o.usage = true;
            continue;
        }
        if (!arg.starts_with("--")) return kwo::fail("unexpected argument '%s'", arg.c_str());
        if (i + 1 >= argc) return kwo::fail("%s needs a value", arg.c_str());
        const char* value = argv[++i];
        if (arg == "--package") {
            o.package = value;
            have_package = true;
        } else if (arg == "--out") {
            o.out = value;
            have_out = true;
        } else if (arg == "--cache") {
            o.cache = value;
        } else if (arg == "--card") {
            const std::string v = value;
            if (v == "none")
                o.card = CardMode{CardMode::NONE};
            else if (v == "md1")
                o.card = CardMode{CardMode::MD1};
            else if (v == "md2")
                o.card = CardMode{CardMode::MD2};
            else
                return kwo::fail("--card takes none, md1 or md2, not '%s'", value);
        } else if (arg == "--boot-cycles") {
            auto n = parse_count(arg, value, 1, UINT64_MAX);
            if (!n) return std::unexpected(n.error());
            o.boot_cycles = *n;
        } else if (arg == "--fill") {
            auto n = parse_count(arg, value, 0, 1'000'000);
            if (!n) return std::unexpected(n.error());
            o.fill = *n;
        } else if (arg == "--idle-skip") {
            const std::string v = value;
            if (v != "on" && v != "off") return kwo::fail("--idle-skip takes on or off, not '%s'", value);
            o.idle_skip = v == "on";
        } else if (arg == "--events") {
            o.events = value;
        } else if (arg == "--midi") {
            o.midi = value;
        } else if (arg == "--seconds") {
            auto s = parse_positive(arg, value, 86'400.0);
            if (!s) return std::unexpected(s.error());
            o.seconds = *s;
        } else if (arg == "--rate") {
            auto r = parse_positive(arg, value, 1'000'000.0);
            if (!r) return std::unexpected(r.error());
            o.rate = *r;
        } else if (arg == "--block") {
            auto n = parse_count(arg, value, 1, 65'536);
            if (!n) return std::unexpected(n.error());
            o.block = static_cast<size_t>(*n);
        } else if (arg == "--input") {
            o.input = value;
        } else if (arg == "--frame") {
            o.frame = value;
        } else if (arg == "--state-in") {
            o.state_in = value;
        } else if (arg == "--save-timeout") {
            auto t = parse_positive(arg, value, 3'600.0);
            if (!t) return std::unexpected(t.error());
            o.save_timeout = *t;
        } else {
            return kwo::fail("unknown option %s", arg.c_str());
        }
    }
    if (!have_package) return kwo::fail("no --package given");
    if (!have_out) return kwo::fail("no --out given");
    if (o.events && o.midi) return kwo::fail("give --events or --midi, not both");
    return o;
}

// The events of --events or --midi, in time order (equal times in file order).
kwo::Result<std::vector<er::Event>> read_events(const Options& o) {
    std::vector<er::Event> events;
    if (o.events || o.midi) {
        const fs::path& path = o.events ? *o.events : *o.midi;
        auto bytes = er::read_file(path, MAX_EVENTS_FILE);
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->size() > MAX_EVENTS_FILE)
            return kwo::fail("%s is larger than %zu bytes", path.c_str(), MAX_EVENTS_FILE);
        auto parsed =
            o.events
                ? er::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                : er::read_midi(*bytes);
        if (!parsed) return kwo::fail_with(parsed.error(), "%s", path.c_str());
        events = std::move(*parsed);
        if (o.events) {
            auto loaded = er::load_files(events, path.parent_path());
            if (!loaded) return kwo::fail_with(loaded.error(), "%s", path.c_str());
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const er::Event& a, const er::Event& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.time_ns < b.time_ns;
    });
    return events;
}

// --input's frames, at the host rate.
kwo::Result<std::vector<StereoFrame>> read_input(const fs::path& path, double rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return kwo::fail("reading %s: %s", path.c_str(), sf_strerror(nullptr));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
    if (info.channels != 1 && info.channels != 2)
        return kwo::fail("%s has %d channels, not 1 or 2", path.c_str(), info.channels);
    if (info.samplerate != std::lround(rate))
        return kwo::fail("%s is at %d Hz, not the host rate %.0f Hz", path.c_str(), info.samplerate, rate);
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    std::vector<StereoFrame> frames(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    for (size_t n = 0; n < frames.size(); ++n) {
        const float* s = &samples[n * static_cast<size_t>(info.channels)];
        frames[n] = {s[0], s[info.channels - 1]};
    }
    return frames;
}

static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "frames are written as interleaved floats");

// A file open under a temporary name beside its own, "NAME.tmp": keep()
// renames it into place once closed; dropped while open, it is closed and
// removed.
template <class Handle, int (*Close)(Handle*)>
class TemporaryFile {
  public:
    static fs::path temporary_for(const fs::path& path) { return path.string() + ".tmp"; }

    TemporaryFile(fs::path path, Handle* file) : path_(std::move(path)), file_(file) {}
    TemporaryFile(TemporaryFile&& o) noexcept
        : path_(std::move(o.path_)), file_(std::exchange(o.file_, nullptr)) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (file_ == nullptr) return;
        Close(file_);
        discard();
    }

    Handle* get() const { return file_; }
    fs::path temporary() const { return temporary_for(path_); }
    // True when the file closed without an error.
    bool close() { return Close(std::exchange(file_, nullptr)) == 0; }
    kwo::Status keep() {
        const fs::path from = temporary();
        std::error_code ec;
        fs::rename(from, path_, ec);
        if (!ec) return {};
        discard();
        return kwo::fail("renaming %s to %s: %s", from.c_str(), path_.c_str(), ec.message().c_str());
    }
    void discard() {
        std::error_code ignored;
        fs::remove(temporary(), ignored);
    }

  private:
    fs::path path_;
    Handle* file_;
};

// OUT.wav, written under a temporary name beside it and renamed into place
// by finish(); a writer dropped before that removes it. The frames go to the
// file a second or so at a time, so that a real-time host's block costs no
// system call of the tool's own.
class WavWriter {
  public:
    static kwo::Result<WavWriter> create(const fs::path& path, double rate) {
        const fs::path temporary = File::temporary_for(path);
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(rate));
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(temporary.c_str(), SFM_WRITE, &info);
        if (file == nullptr) return kwo::fail("writing %s: %s", temporary.c_str(), sf_strerror(nullptr));
        // The PEAK chunk carries the time of writing: without it equal audio gives equal files.
        sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        return WavWriter(File(path, file));
    }

    void write(std::span<const StereoFrame> frames) {
        pending_.insert(pending_.end(), frames.begin(), frames.end());
        if (pending_.size() >= FLUSH_FRAMES) flush();
    }
    kwo::Status finish() {
        flush();
        if (file_.close() && why_.empty()) return file_.keep();
        file_.discard();
        return kwo::fail("writing %s: %s", file_.temporary().c_str(),
                         why_.empty() ? "the file did not close" : why_.c_str());
    }

  private:
    static constexpr size_t FLUSH_FRAMES = 65'536;
    using File = TemporaryFile<SNDFILE, sf_close>;
    explicit WavWriter(File file) : file_(std::move(file)) { pending_.reserve(FLUSH_FRAMES + 65'536); }

    void flush() {
        const auto count = static_cast<sf_count_t>(pending_.size());
        if (why_.empty() && count != 0 &&
            sf_writef_float(file_.get(), reinterpret_cast<const float*>(pending_.data()), count) != count)
            why_ = sf_strerror(file_.get());
        pending_.clear();
    }

    File file_;
    std::vector<StereoFrame> pending_;  // frames not yet written
    std::string why_;                   // the first failed write's reason
};

// A file written whole by finish(), opened first under a temporary name
// beside it and renamed into place.
class FileInPlace {
  public:
    static kwo::Result<FileInPlace> open(const fs::path& path) {
        const fs::path temporary = File::temporary_for(path);
        FILE* file = std::fopen(temporary.c_str(), "wb");
        if (file == nullptr) return kwo::fail("writing %s: %s", temporary.c_str(), std::strerror(errno));
        return FileInPlace(File(path, file));
    }

    kwo::Status finish(std::span<const uint8_t> bytes) {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
        const int write_error = errno;
        const bool closed = file_.close();
        if (written && closed) return file_.keep();
        const int error = written ? errno : write_error;
        file_.discard();
        return kwo::fail("writing %s: %s", file_.temporary().c_str(), std::strerror(error));
    }

  private:
    using File = TemporaryFile<FILE, std::fclose>;
    explicit FileInPlace(File file) : file_(std::move(file)) {}
    File file_;
};

// A binary PPM of 0x00RRGGBB pixels.
kwo::Status write_ppm(const fs::path& path, std::span<const uint32_t> pixels, uint64_t width,
                      uint64_t height) {
    auto file = FileInPlace::open(path);
    if (!file) return std::unexpected(file.error());
    const std::string header = kwo::strfmt("P6\n%llu %llu\n255\n", static_cast<unsigned long long>(width),
                                           static_cast<unsigned long long>(height));
    Bytes data(header.begin(), header.end());
    for (uint64_t i = 0; i < width * height; ++i) {
        const uint32_t p = i < pixels.size() ? pixels[i] : 0;
        data.insert(data.end(),
                    {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    }
    return file->finish(data);
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
  public:
    static kwo::Result<TempFolder> create() {
        std::string name = (fs::temp_directory_path() / "kwo-engine-run-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            return kwo::fail("creating a temporary cache folder: %s", std::strerror(errno));
        return TempFolder(name);
    }
    TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit TempFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

std::string describe(const Status& s) {
    struct Text {
        std::string operator()(const Starting&) const { return "Starting"; }
        std::string operator()(const Booting& b) const { return kwo::strfmt("Booting %.1f", b.progress); }
        std::string operator()(const Loading&) const { return "Loading"; }
        std::string operator()(const Running& r) const {
            return kwo::strfmt("Running from_snapshot=%d took=%.2f", r.from_snapshot ? 1 : 0,
                               std::chrono::duration<double>(r.took).count());
        }
        std::string operator()(const Failed& f) const { return "Failed " + f.text; }
    };
    return std::visit(Text{}, s);
}

std::string describe(const RestoreReport& r) {
    switch (r.kind) {
        case RestoreReport::None:
            return "None";
        case RestoreReport::Restored:
            return "Restored";
        case RestoreReport::Failed:
            return "Failed " + r.message;
    }
    return "unknown";
}

// Prints the engine's status whenever its line changes, and the restore's
// report after the first Running line (the engine publishes it just before).
class StatusLines {
  public:
    explicit StatusLines(const EngineHandle& handle) : handle_(handle) {}
    // False once the engine has failed.
    bool update() {
        Status s = handle_.status();
        // Once running the status stays as it is: a block formats nothing.
        if (s == last_status_) return !std::holds_alternative<Failed>(s);
        const std::string line = describe(s);
        if (line != last_) {
            std::printf("status %s\n", line.c_str());
            if (std::holds_alternative<Running>(s) && !reported_) {
                std::printf("restore-report %s\n", describe(handle_.restore_report()).c_str());
                reported_ = true;
            }
            std::fflush(stdout);
            last_ = line;
        }
        const bool failed = std::holds_alternative<Failed>(s);
        last_status_ = std::move(s);
        return !failed;
    }

  private:
    const EngineHandle& handle_;
    std::optional<Status> last_status_;
    std::string last_;
    bool reported_ = false;
};

double milliseconds(std::chrono::nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t).count();
}

// The saves of save events, each on a thread of its own, which prints its
// line when it completes; the lock keeps the lines whole and in the order
// the saves complete.
class Saves {
  public:
    Saves(StateRequester requester, double timeout_seconds)
        : requester_(std::move(requester)),
          timeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(timeout_seconds))) {}

    void start(const fs::path& path) {
        std::lock_guard g(lock_);
        ++running_;
        try {
            threads_.emplace_back([this, path] { done(save_into(path)); });
        } catch (const std::system_error& e) {
            --running_;
            print(std::string("save failed could not start a thread: ") + e.what());
        }
    }
    bool running() const {
        std::lock_guard g(lock_);
        return running_ > 0;
    }
    void wait() {
        for (std::jthread& t : threads_) t.join();
        threads_.clear();
    }

  private:
    // The file is opened first, so that one that cannot be written costs no save.
    std::string save_into(const fs::path& path) const {
        auto file = FileInPlace::open(path);
        if (!file) return "save failed " + file.error().display();
        auto saved = requester_.request_timed(timeout_);
        if (!saved) return "save failed " + saved.error();
        if (auto written = file->finish(saved->delta); !written)
            return "save failed " + written.error().display();
        return kwo::strfmt("save ok payload=%llu delta=%llu wait_ms=%.3f encode_ms=%.3f delta_ms=%.3f",
                           static_cast<unsigned long long>(saved->payload_len),
                           static_cast<unsigned long long>(saved->delta_len), milliseconds(saved->wait_time),
                           milliseconds(saved->encode_time), milliseconds(saved->delta_time));
    }
    void done(const std::string& line) {
        std::lock_guard g(lock_);
        print(line);
        --running_;
    }
    static void print(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    StateRequester requester_;
    std::chrono::nanoseconds timeout_;
    mutable std::mutex lock_;
    size_t running_ = 0;
    std::vector<std::jthread> threads_;  // last, so that they are joined before the rest goes
};

// The timed MIDI, queued in time order as far as the ring takes it. A
// message the ring refuses is offered again later; the port counts each
// refusal in midi_dropped, so they are kept here to be taken out again.
class MidiFeed {
  public:
    explicit MidiFeed(std::vector<const er::Event*> events) : events_(std::move(events)) {}
    void feed(AudioPort& port) {
        for (; next_ < events_.size(); ++next_) {
            const auto& m = std::get<er::event::Midi>(events_[next_]->action);
            if (!port.send_midi(events_[next_]->frame, std::span(m.bytes).first(m.len))) {
                ++refused_;
                return;
            }
        }
    }
    uint64_t refused() const { return refused_; }

  private:
    std::vector<const er::Event*> events_;
    size_t next_ = 0;
    uint64_t refused_ = 0;
};

// Sends one event other than timed MIDI.
struct Sender {
    EngineHandle& handle;
    AudioPort& port;
    Saves& saves;
    void operator()(const er::event::Midi&) const {}
    void operator()(const er::event::Save& s) const { saves.start(s.path); }
    void operator()(const er::event::Raw& r) const { handle.send_midi_raw(r.message); }
    void operator()(const er::event::Syx& s) const { handle.send_sysex_file(s.messages); }
    void operator()(const er::event::Patches& p) const { handle.load_patches(p.loaded); }
    void operator()(const er::event::Clock& c) const { port.set_external_clock(c.on); }
    void operator()(const er::event::Fill& f) const { port.set_target_fill(f.frames); }
    void operator()(const panel::CancelSysexFile&) const { handle.cancel_sysex_file(); }
    template <class T>
    void operator()(const T& input) const {
        handle.send_panel_input(PanelInput(input));
    }
};

// What a fast run waits for before a block, besides the frames it takes.
struct Wait {
    // The ring at its goal, as a real-time host finds it: the host's input
    // then reaches the worker one block a pass and enters the DSP at the
    // same point of its schedule in every run, instead of in bursts that
    // the DSP's input queue would trim or keep as latency.
    bool at_goal = false;
    // That long at the goal: the worker takes panel input only between its
    // runs of chunks, which end when the ring reaches its goal.
    Clock::duration rest{};
};

// A fast run's wait before a block: until the engine has produced `need`
// frames and the ring is as `wait` asks. False when the engine failed or
// stopped making audio.
bool wait_for_frames(const EngineHandle& handle, AudioPort& port, MidiFeed& midi, StatusLines& status,
                     uint64_t need, Wait wait) {
    bool full = false;
    Clock::time_point full_since{};
    auto ready = [&](uint64_t produced) {
        if (produced < need) return false;
        if (!wait.at_goal) return true;
        const uint64_t held = produced > port.popped() ? produced - port.popped() : 0;
        if (held < port.target_fill()) {
            full = false;
            return false;
        }
        if (!full) full_since = Clock::now();
        full = true;
        return Clock::now() - full_since >= wait.rest;
    };
    auto last_change = Clock::now();
    uint64_t last_seen = handle.stats().frames_produced;
    for (uint64_t produced; !ready(produced = handle.stats().frames_produced);) {
        if (!status.update()) return false;
        midi.feed(port);
        const auto now = Clock::now();
        if (produced != last_seen || full) {
            last_seen = produced;
            last_change = now;
        } else if (now - last_change > STALL_LIMIT) {
            std::fprintf(stderr, "kwo-engine-run: the engine made no audio for %lld s\n",
                         static_cast<long long>(STALL_LIMIT.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The engine frames a fast run must find produced before it renders up to
// host frame `end`: all of them at 44,100 Hz; through the converter the
// engine frames of those host frames, two converter blocks and its delay.
uint64_t frames_needed(uint64_t end, double rate, const HostResampler* host) {
    if (host == nullptr) return end;
    const double ratio = static_cast<double>(ENGINE_RATE) / rate;
    const auto& r = host->resampler();
    return static_cast<uint64_t>(std::ceil(static_cast<double>(end) * ratio)) + 2 * r.input_frames_max() +
           static_cast<uint64_t>(std::ceil(static_cast<double>(host->delay_frames()) * ratio)) + 1;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string patch_load_line(const PatchLoad& p) {
    switch (p.kind) {
        case PatchLoad::Loaded:
            return kwo::strfmt("patch-load kind=Loaded count=%llu", static_cast<unsigned long long>(p.count));
        case PatchLoad::NotRunning:
            return "patch-load kind=NotRunning";
        case PatchLoad::UnknownLayout:
            return "patch-load kind=UnknownLayout";
    }
    return "patch-load kind=unknown";
}

// clang-format off
constexpr std::pair<const char*, uint64_t Stats::*> STAT_FIELDS[] = {
    {"underruns", &Stats::underruns},           {"missing_frames", &Stats::missing_frames},
    {"frames_produced", &Stats::frames_produced}, {"midi_dropped", &Stats::midi_dropped},
    {"output_overflow", &Stats::output_overflow}, {"cycles", &Stats::cycles},
    {"slow_cycles", &Stats::slow_cycles},       {"busy_ns", &Stats::busy_ns},
    {"jit_block_steps", &Stats::jit_block_steps}, {"jit_interp_steps", &Stats::jit_interp_steps},
    {"jit_compiled", &Stats::jit_compiled},     {"dsp_interp", &Stats::dsp_interp},
    {"dsp_native", &Stats::dsp_native},         {"dsp_compiles", &Stats::dsp_compiles},
    {"dsp_failed", &Stats::dsp_failed},
};
// clang-format on

void print_report(EngineHandle& handle, const AudioPort& port, const std::string& hash, uint64_t refused,
                  const std::vector<PatchLoad>& loads, const HostResampler* host) {
    std::printf("hash %s\n", hash.c_str());
    Stats stats = handle.stats();
    stats.midi_dropped -= std::min(stats.midi_dropped, refused);
    std::string line = "stats";
    for (const auto& [name, field] : STAT_FIELDS)
        line += kwo::strfmt(" %s=%llu", name, static_cast<unsigned long long>(stats.*field));
    std::printf("%s\n", line.c_str());
    if (auto synth = handle.synth_state(0))
        std::printf("synth name=%s patch=%u generation=%llu\n", synth->first.name.c_str(),
                    unsigned{synth->first.patch_number}, static_cast<unsigned long long>(synth->second));
    else
        std::printf("synth none\n");
    if (auto catalog = handle.synth_catalog(); catalog && *catalog) {
        const SynthCatalog& c = **catalog;
        std::printf("catalog patches=%zu waves=%zu first=%s\n", c.patches.size(), c.waves.size(),
                    c.patches.empty() ? "" : c.patches.front().name.c_str());
    } else {
        std::printf("catalog none\n");
    }
    if (handle.card().value != CardMode::NONE) {
        if (auto image = handle.card_image(0)) {
            auto& [bytes, known, generation, kind] = *image;
            CardImage c(kind);
            c.bytes = std::move(bytes);
            c.known = std::move(known);
            std::printf("card-image kind=%u generation=%llu complete=%s\n", unsigned{kind},
                        static_cast<unsigned long long>(generation), yes_no(c.is_complete()).c_str());
        } else {
            std::printf("card-image none\n");
        }
        if (auto names = handle.card_patch_names(0)) {
            PatchNames n(std::get<2>(*names));
            n.names = std::move(std::get<0>(*names));
            const bool any = !n.names.empty() && n.names.front().has_value();
            std::printf("card-names complete=%s first=%s\n", yes_no(n.is_complete()).c_str(),
                        any ? n.names.front()->c_str() : "");
        } else {
            std::printf("card-names none\n");
        }
    }
    for (const PatchLoad& p : loads) std::printf("%s\n", patch_load_line(p).c_str());
    std::printf("controllers-assigned %s\n", yes_no(port.controllers_assigned()).c_str());
    if (host != nullptr) std::printf("delay %zu\n", host->delay_frames());
}

// The process's threads and its whole processor time at one moment.
struct Usage {
    std::vector<kwo_engine::usage::ThreadUsage> threads;
    uint64_t cpu_ns = 0;
    static Usage now() {
        return {kwo_engine::usage::thread_usage(), kwo_engine::usage::process_cpu_ns().value_or(0)};
    }
};

void print_usage(const Usage& before, const Usage& after, double seconds) {
    const double per_second = seconds > 0 ? 1.0 / seconds : 0.0;
    for (const kwo_engine::usage::ThreadUsage& t : kwo_engine::usage::since(before.threads, after.threads))
        std::printf("usage-thread name=%s id=%llu cpu_pct=%.3f wakeups_per_s=%.1f preempted_per_s=%.1f\n",
                    t.name.c_str(), static_cast<unsigned long long>(t.id),
                    1e-7 * static_cast<double>(t.cpu_ns) * per_second,
                    static_cast<double>(t.wakeups) * per_second,
                    static_cast<double>(t.preemptions) * per_second);
    const uint64_t cpu = after.cpu_ns > before.cpu_ns ? after.cpu_ns - before.cpu_ns : 0;
    std::printf("usage-total cpu_pct=%.3f\n", 1e-7 * static_cast<double>(cpu) * per_second);
}

int run(const Options& o) {
    auto events = read_events(o);
    if (!events) return refuse(events.error());
    std::vector<StereoFrame> input;
    if (o.input) {
        auto frames = read_input(*o.input, o.rate);
        if (!frames) return refuse(frames.error());
        input = std::move(*frames);
    }
    std::optional<Bytes> saved_state;
    if (o.state_in) {
        auto bytes = er::read_file(*o.state_in, MAX_STATE_FILE);
        if (!bytes) return refuse(kwo::fail_with(bytes.error(), "--state-in").error());
        if (bytes->size() > MAX_STATE_FILE)
            return refuse(kwo::Error(
                kwo::strfmt("--state-in: %s is larger than %zu bytes", o.state_in->c_str(), MAX_STATE_FILE)));
        saved_state = std::move(*bytes);
    }
    auto hash = cache::hash_file(o.package);
    if (!hash) return refuse(kwo::fail_with(hash.error(), "hashing %s", o.package.c_str()).error());

    const bool resampling = o.rate != static_cast<double>(ENGINE_RATE);
    std::optional<HostResampler> host;
    std::optional<InputResampler> host_input;
    if (resampling) {
        auto h = HostResampler::create(o.block, o.rate);
        if (!h) return refuse(kwo::fail_with(h.error(), "--rate %g", o.rate).error());
        host.emplace(std::move(*h));
        auto in = InputResampler::create(o.block, o.rate);
        if (!in) return refuse(kwo::fail_with(in.error(), "--rate %g", o.rate).error());
        host_input.emplace(std::move(*in));
    }
    const HostResampler* host_ptr = host ? &*host : nullptr;

    // A fast run waits for the frames of a whole block, which the engine only
    // makes when its target fill asks for them.
    if (!o.realtime) {
        const uint64_t need = frames_needed(o.block, o.rate, host_ptr);
        auto too_small = [&](uint64_t fill) { return fill < need; };
        if (too_small(o.fill))
            return refuse(kwo::Error(
                kwo::strfmt("--fill %llu is below the %llu frames a block needs without --realtime",
                            static_cast<unsigned long long>(o.fill), static_cast<unsigned long long>(need))));
        for (const er::Event& e : *events)
            if (const auto* f = std::get_if<er::event::Fill>(&e.action); f && too_small(f->frames))
                return refuse(kwo::Error(kwo::strfmt(
                    "line %u: fill %llu is below the %llu frames a block needs without --realtime", e.line,
                    static_cast<unsigned long long>(f->frames), static_cast<unsigned long long>(need))));
    }

    auto wav_file = WavWriter::create(o.out, o.rate);
    if (!wav_file) return refuse(wav_file.error());
    WavWriter& wav = *wav_file;

    std::optional<TempFolder> temporary_cache;
    if (!o.cache) {
        auto t = TempFolder::create();
        if (!t) return refuse(t.error());
        temporary_cache.emplace(std::move(*t));
    }

    engine::Config config;
    config.package = o.package;
    config.cache_dir = o.cache ? *o.cache : temporary_cache->path();
    config.boot_cycles = o.boot_cycles;
    config.fill = o.fill;
    config.idle_skip = o.idle_skip;
    config.dsp_portable = o.portable_dsp;
    config.card = o.card;
    config.saved_state = std::move(saved_state);
    auto started = Engine::start(config);
    if (!started) {
        std::fprintf(stderr, "kwo-engine-run: starting the engine: %s\n", started.error().display().c_str());
        return EXIT_FAILED;
    }
    EngineHandle& handle = *started;
    if (o.frame) handle.set_framebuffer_enabled(true);
    auto taken = handle.take_audio_port();
    if (!taken) {
        std::fprintf(stderr, "kwo-engine-run: the engine gave no audio port\n");
        return EXIT_FAILED;
    }
    AudioPort& port = *taken;

    std::vector<const er::Event*> timed, others;
    for (const er::Event& e : *events)
        (std::holds_alternative<er::event::Midi>(e.action) ? timed : others).push_back(&e);
    MidiFeed midi(std::move(timed));
    Saves saves(handle.state_requester(), o.save_timeout);
    Sender send{handle, port, saves};
    size_t next_other = 0;
    std::vector<PatchLoad> loads;
    StatusLines status(handle);

    // Until the engine is ready; the timed MIDI goes in meanwhile.
    while (!port.is_ready()) {
        if (!status.update()) return EXIT_FAILED;
        midi.feed(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const auto total = static_cast<uint64_t>(std::llround(o.seconds * o.rate));
    std::vector<StereoFrame> out(o.block);
    std::vector<StereoFrame> block_input(o.block);
    const auto begun = Clock::now();
    auto wait_for_time = [&](uint64_t at) {
        std::this_thread::sleep_until(begun +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(at) / o.rate)));
    };
    // The host's input, then its output, as in one callback.
    auto play = [&](uint64_t at, size_t n) {
        std::span<StereoFrame> in_block(block_input.data(), n);
        std::fill(in_block.begin(), in_block.end(), StereoFrame{});
        if (at < input.size()) {
            const size_t have = static_cast<size_t>(std::min<uint64_t>(n, input.size() - at));
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), have, in_block.begin());
        }
        const std::span<StereoFrame> out_block(out.data(), n);
        if (host) {
            host_input->push(port, in_block);
            host->render(port, out_block);
        } else {
            port.push_input_frames(in_block);
            port.pop_frames(out_block);
        }
        return out_block;
    };
    std::optional<Usage> usage_before;
    if (o.usage) usage_before = Usage::now();
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(o.block, total - at));
        if (!status.update()) return EXIT_FAILED;
        // Events whose time the output has reached: at 44,100 Hz frame for frame.
        const double reached = static_cast<double>(at) * static_cast<double>(ENGINE_RATE) / o.rate;
        bool sent = false;  // input for the worker's passes: a save is not
        for (; next_other < others.size() && static_cast<double>(others[next_other]->frame) <= reached;
             ++next_other) {
            std::visit(send, others[next_other]->action);
            sent = sent || !std::holds_alternative<er::event::Save>(others[next_other]->action);
        }
        midi.feed(port);
        if (auto load = handle.take_patch_load()) loads.push_back(*load);

        if (o.realtime) {
            wait_for_time(at);
        } else {
            const Wait wait{sent || o.input.has_value(), sent ? PASS_WAIT : Clock::duration{}};
            if (!wait_for_frames(handle, port, midi, status, frames_needed(at + n, o.rate, host_ptr), wait))
                return EXIT_FAILED;
        }

        wav.write(play(at, n));
        at += n;
    }
    std::optional<Usage> usage_after;
    if (o.usage) usage_after = Usage::now();
    // The saves still running: a real-time host goes on taking audio, which
    // the file leaves out; a fast run's worker serves them resting at a full ring.
    if (o.realtime) {
        for (uint64_t at = total; saves.running(); at += o.block) {
            if (!status.update()) return EXIT_FAILED;
            wait_for_time(at);
            play(at, o.block);
        }
    }
    saves.wait();
    if (!status.update()) return EXIT_FAILED;
    if (auto load = handle.take_patch_load()) loads.push_back(*load);

    if (auto written = wav.finish(); !written) return refuse(written.error());
    if (o.frame) {
        const auto pixels = handle.framebuffer().value_or(std::vector<uint32_t>{});
        if (auto written = write_ppm(*o.frame, pixels, config.width, config.height); !written)
            return refuse(written.error());
    }
    print_report(handle, port, *hash, midi.refused(), loads, host_ptr);
    if (usage_before && usage_after)
        print_usage(*usage_before, *usage_after, static_cast<double>(total) / o.rate);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "kwo-engine-run: %s\n", options.error().display().c_str());
        synopsis();
        return EXIT_USAGE;
    }
    return run(*options);
}
