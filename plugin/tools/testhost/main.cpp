// kwo-testhost: loads the plug-in library as hosts do and checks it.
//
//   kwo-testhost check [--only NAME]... CLAP_FILE VST3_BUNDLE
//   kwo-testhost render --format clap|vst3 --rate HZ --block N [--wait-sound]
//       --notes START:KEY:VELOCITY:LENGTH,... --seconds S --out FILE.wav PLUGIN
//   kwo-testhost state --format clap|vst3 [--load FILE] [--set ID=VALUE]... PLUGIN
//   kwo-testhost latency --format clap|vst3 --rate HZ --max-block N [--buffer NAME]
//       --blocks B1,B2,... PLUGIN
//
// With KWO_TESTHOST_WARM_CACHE set, the run gets a settings folder of its own
// (XDG_DATA_HOME in a temporary folder) whose cache is that folder when it
// exists, so that no engine boots from scratch. `check` runs under the real-time interposer
// when the build made one: it executes itself again with it preloaded.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "host.h"

namespace fs = std::filesystem;

namespace testhost {
const char* name(Format format) { return format == Format::Clap ? "clap" : "vst3"; }
}  // namespace testhost

using namespace testhost;

namespace {

// Returns the exit status together with the text, so that callers can end with return usage(). The
// 2 keeps a malformed command line apart from the 1 that a failed check gives.
int usage() {
    std::fprintf(stderr,
                 "usage: kwo-testhost check [--only NAME]... CLAP_FILE VST3_BUNDLE\n"
                 "       kwo-testhost render --format clap|vst3 --rate HZ --block N [--wait-sound]\n"
                 "           --notes START:KEY:VELOCITY:LENGTH,... --seconds S --out FILE.wav PLUGIN\n"
                 "       kwo-testhost state --format clap|vst3 [--load FILE] [--set ID=VALUE]... PLUGIN\n"
                 "       kwo-testhost latency --format clap|vst3 --rate HZ --max-block N [--buffer NAME]\n"
                 "           --blocks B1,B2,... PLUGIN\n");
    return 2;
}

// A temporary settings folder whose cache is the warmed one; removed at exit.
class SettingsFolder {
  public:
    SettingsFolder() {
        const char* cache = std::getenv("KWO_TESTHOST_WARM_CACHE");
        // An unset or empty variable leaves dir_ empty, which tells the destructor that there is
        // nothing to remove, and XDG_DATA_HOME keeps the value it came with.
        if (cache == nullptr || *cache == 0) return;
        // mkdtemp writes over the six X characters in place, so the pattern has to be a writable
        // string. The name is unique, so two runs at the same time do not share a folder.
        std::string pattern = (fs::temp_directory_path() / "kwo-testhost-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        // Set only once the folder exists, because the destructor deletes whatever dir_ names.
        dir_ = pattern;
        std::error_code ec;
        // The error_code overloads report instead of throwing, so when one of these steps fails
        // the run goes on without the cache link.
        fs::create_directories(dir_ / "KWO Emulator", ec);
        // A link and not a copy: what is written under cache during the run lands in the warmed
        // folder itself and outlives this one.
        if (fs::is_directory(cache, ec)) fs::create_directory_symlink(cache, dir_ / "KWO Emulator" / "cache", ec);
        // This has to happen before the plug-in library is loaded into this process, so that its
        // code finds the new value when it first looks.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    // Runs when main returns. The instance and the library of a render, state or latency run are
    // locals of the function called, so they are gone before their settings folder is.
    ~SettingsFolder() {
        if (dir_.empty()) return;
        std::error_code ec;
        fs::remove(dir_ / "KWO Emulator" / "cache", ec);  // the link, never what it names
        fs::remove_all(dir_, ec);
    }

  private:
    fs::path dir_;
};

// Runs `check` again with the interposer preloaded, when there is one and it
// is not loaded yet; returns only when that is not possible.
void preload_interposer(char** argv) {
#ifdef KWO_RT_INTERPOSER
    // The second test ends the recursion: the new process inherits the variable set below, so if
    // the preload did not take there, it returns here instead of executing itself for ever.
    if (rt::available() || std::getenv("KWO_TESTHOST_PRELOADED") != nullptr) return;
    std::string preload = KWO_RT_INTERPOSER;
    // The interposer goes first because the dynamic linker searches preloaded libraries in order.
    // An LD_PRELOAD of a.so becomes the interposer, a colon and a.so.
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != 0)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KWO_TESTHOST_PRELOADED", "1", 1);
    // Does not return on success: main starts afresh in the same process with the same arguments.
    // /proc/self/exe names the running binary whatever argv[0] or the working folder is.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "kwo-testhost: could not preload %s: %s\n", KWO_RT_INTERPOSER, std::strerror(errno));
#else
    (void)argv;
#endif
}

// Gathers the checks of both formats and the cross checks, narrows them by --only, runs them one
// after another in this process and turns the count of failures into the exit status.
int run_check(int argc, char** argv) {
    std::vector<std::string> only;
    std::vector<std::string> paths;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An --only at the very end has no name after it, so it fails this test and falls to the
        // next branch, which prints the usage.
        if (a == "--only" && i + 1 < argc)
            only.push_back(argv[++i]);
        else if (a.starts_with("--"))
            return usage();
        else
            paths.push_back(a);
    }
    if (paths.size() != 2) return usage();
    // Only the presence of KWO_PACKAGE counts here, so an empty value also lets the checks that
    // need the package run.
    CheckContext context{paths[0], paths[1], std::getenv("KWO_PACKAGE") != nullptr};
    std::vector<Check> all = clap_checks();
    // Output follows this order: CLAP, VST3, then cross checks. Each supplier returns a fresh
    // vector that lives as long as its loop, so its elements can be moved out.
    for (auto* more : {&vst3_checks, &cross_checks})
        for (Check& c : (*more)()) all.push_back(std::move(c));
    std::set<std::string> known;
    for (const Check& c : all) known.insert(c.name);
    // Names are verified before anything runs. Otherwise a mistyped --only would match nothing and
    // end as 0 passed, 0 failed with status 0.
    for (const std::string& name : only)
        if (!known.contains(name)) {
            std::fprintf(stderr, "kwo-testhost: no check is called %s\n", name.c_str());
            return 2;
        }
    int passed = 0, failed = 0;
    for (const Check& c : all) {
        // The order of the table holds, not that of the command line, and a name given twice still
        // runs its check once.
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
        // A skipped check enters neither count, so a run in which everything was skipped exits
        // with 0.
        if (c.needs_package && !context.have_package) {
            std::printf("skip %s: no KWO_PACKAGE\n", c.name);
            std::fflush(stdout);
            continue;
        }
        // An empty result means the check passed; a string is the reason it failed.
        CheckResult result;
        try {
            result = c.run(context);
        } catch (const std::exception& e) {
            // An exception counts as the failure of this one check, and the loop goes on with the
            // next.
            result = std::string("exception: ") + e.what();
        }
        if (result) {
            std::printf("FAIL %s: %s\n", c.name, result->c_str());
            ++failed;
        } else {
            std::printf("ok %s\n", c.name);
            ++passed;
        }
        // Flushed after each check because the plug-in runs in this process: if it crashes, the
        // lines of the finished checks have already been written.
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

// The options of render, state and latency.
struct Options {
    // Has no default; parse_options refuses a command line without it, so the run functions may
    // dereference it.
    std::optional<Format> format;
    double rate = 48'000;
    // Filled by --block and by --max-block alike. render processes blocks of exactly this size,
    // while latency only activates with it and takes its block sizes from blocks.
    uint32_t block = 512;
    bool wait_sound = false;
    std::string notes;
    // Zero stands for not given, which run_render refuses.
    double seconds = 0;
    std::string out;
    std::string load;
    // Kept in the order of the command line and applied in that order by run_state.
    std::vector<std::string> sets;
    std::string buffer;
    std::string blocks;
    std::string plugin;
};

// Accepts every option for each of the three commands; whether a command has what it needs is
// tested in its run function. A repeated option replaces the earlier value, except --set, which
// accumulates.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value it takes, so the loop does not meet that argument again as an
        // option or as the plug-in path.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        try {
            if (a == "--wait-sound") {
                o.wait_sound = true;
                continue;
            }
            if (!a.starts_with("--")) {
                if (!o.plugin.empty()) return std::nullopt;
                o.plugin = a;
                continue;
            }
            if (!(v = value())) return std::nullopt;
            if (a == "--format") {
                if (*v == "clap")
                    o.format = Format::Clap;
                else if (*v == "vst3")
                    o.format = Format::Vst3;
                else
                    return std::nullopt;
            } else if (a == "--rate")
                o.rate = std::stod(*v);
            else if (a == "--block" || a == "--max-block")
                o.block = uint32_t(std::stoul(*v));
            else if (a == "--notes")
                o.notes = *v;
            else if (a == "--seconds")
                o.seconds = std::stod(*v);
            else if (a == "--out")
                o.out = *v;
            else if (a == "--load")
                o.load = *v;
            else if (a == "--set")
                o.sets.push_back(*v);
            else if (a == "--buffer")
                o.buffer = *v;
            else if (a == "--blocks")
                o.blocks = *v;
            else
                return std::nullopt;
        } catch (const std::exception&) {
            // std::stod and std::stoul throw on text that does not begin with a number and on one
            // out of range; both end as a usage error.
            return std::nullopt;
        }
    }
    // Written as !(rate > 0) so that NaN is refused too, which rate <= 0 would let through. A
    // block of 0 would keep the render loops from ever advancing.
    if (!o.format || o.plugin.empty() || !(o.rate > 0) || o.block == 0) return std::nullopt;
    return o;
}

// Prints the reason itself, so callers only return 1 on null.
std::unique_ptr<Library> open_library(const Options& o) {
    std::string error;
    std::unique_ptr<Library> library =
        *o.format == Format::Clap ? open_clap(o.plugin, error) : open_vst3(o.plugin, error);
    if (!library) std::fprintf(stderr, "kwo-testhost: opening %s: %s\n", o.plugin.c_str(), error.c_str());
    return library;
}

// Walks the length of a and indexes both vectors, so b must be at least as long. For {0.1, -0.5}
// and {0.2, 0.3} the answer is 0.5.
float peak(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
    float p = 0;
    for (size_t i = from; i < a.size(); ++i) p = std::max({p, std::fabs(a[i]), std::fabs(b[i])});
    return p;
}

int run_render(const Options& o) {
    auto notes = parse_notes(o.notes);
    if (!notes || o.out.empty() || !(o.seconds > 0)) return usage();
    // Declared before the instance, so that the instance is destroyed first and the library after
    // it.
    auto library = open_library(o);
    if (!library) return 1;
    auto instance = library->create();
    if (!instance || !instance->activate(o.rate, o.block) || !instance->start_processing()) {
        std::fprintf(stderr, "kwo-testhost: the instance did not activate\n");
        return 1;
    }
    Pacer pacer(o.rate);
    uint64_t handed = 0;
    std::vector<float> left(o.block), right(o.block);
    auto block = [&](const std::vector<Note>& events) {
        // process reads its input from these vectors and leaves the output in them. Without the
        // clearing, each block would feed the previous output back in as input.
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        instance->process(left, right, events, std::nullopt);
        // A timeout of 0 takes up requests such as a changed latency between blocks without
        // waiting for one.
        instance->serve_requests(0);
        handed += o.block;
        // The pacer is given the running total of frames, not the size of this block.
        pacer.wait(handed);
    };
    // The two thresholds are amplitudes: -50 dB is about 0.0032 and -40 dB is 0.01. The lower one
    // only has to tell that the instrument answers at all.
    const float SOUND = std::pow(10.0f, -50.0f / 20.0f);
    const float ONSET = std::pow(10.0f, -40.0f / 20.0f);
    if (o.wait_sound) {
        // Key 69 for 0.3 s of every second until the instrument answers.
        const uint64_t period = uint64_t(o.rate), held = uint64_t(o.rate * 0.3);
        // Counted in frames handed over: at 48000 Hz this is 4320000.
        const uint64_t give_up = uint64_t(o.rate * 90);
        bool sounded = false;
        for (uint64_t t = 0; !sounded; t += o.block) {
            if (t >= give_up) {
                std::fprintf(stderr, "kwo-testhost: no sound after 90 s\n");
                return 2;
            }
            std::vector<Note> events;
            // Every frame is tested because a block can hold a press, a release, both or neither.
            // At 48000 Hz with blocks of 512, the release at frame 14400 falls in the block
            // starting at 14336, at offset 64.
            for (uint64_t f = t; f < t + o.block; ++f) {
                if (f % period == 0) events.push_back({Note::On, 0, 69, 0.8, uint32_t(f - t)});
                if (f % period == held) events.push_back({Note::Off, 0, 69, 0.0, uint32_t(f - t)});
            }
            block(events);
            sounded = peak(left, right) > SOUND;
        }
        // Release the key wherever it stands, then let the sound settle.
        block({{Note::Off, 0, 69, 0.0, 0}});
        for (uint64_t f = 0; f < uint64_t(o.rate * 1.5); f += o.block) block({});
    }
    // Read after the waiting phase, since the requests served there may have changed it.
    std::printf("latency %u\n", instance->latency());
    const uint64_t total = uint64_t(std::llround(o.seconds * o.rate));
    struct Timed {
        uint64_t frame;
        Note note;
    };
    std::vector<Timed> timed;
    std::vector<uint64_t> starts;
    for (const NoteSpec& n : *notes) {
        const uint64_t on = uint64_t(std::llround(n.start * o.rate));
        const uint64_t off = uint64_t(std::llround((n.start + n.length) * o.rate));
        // The offset stays 0 until the block that holds the event is known. Velocity is scaled to
        // the range up to 1, so 100 becomes about 0.787.
        timed.push_back({on, {Note::On, 0, uint8_t(n.key), n.velocity / 127.0, 0}});
        timed.push_back({off, {Note::Off, 0, uint8_t(n.key), 0.0, 0}});
        starts.push_back(on);
    }
    // Stable, so that events on one frame keep their order of insertion. With
    // 0:60:100:1,1:60:100:1 the release of the first note stays ahead of the press of the second.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.frame < b.frame; });
    std::vector<float> file_left, file_right;
    // The last block may run past total, hence the room for one more block.
    file_left.reserve(total + o.block);
    file_right.reserve(total + o.block);
    size_t next = 0;
    for (uint64_t t = 0; t < total; t += o.block) {
        std::vector<Note> events;
        // next only moves forward, so each event is sent once. With blocks of 512, an event at
        // frame 1000 goes out in the block at 512 with offset 488.
        for (; next < timed.size() && timed[next].frame < t + o.block; ++next) {
            Note n = timed[next].note;
            n.offset = uint32_t(timed[next].frame - t);
            events.push_back(n);
        }
        block(events);
        file_left.insert(file_left.end(), left.begin(), left.end());
        file_right.insert(file_right.end(), right.begin(), right.end());
    }
    // Cuts the surplus of the last block: a total of 1000 frames in blocks of 512 gathers 1024.
    file_left.resize(total);
    file_right.resize(total);
    instance->stop_processing();
    instance->deactivate();
    // Works by index into notes and starts, which share the order of the command line, not the
    // sorted one. A start at frame 24000 and a first loud sample at 24480 print 10.000 ms at 48000
    // Hz; the latency is not subtracted.
    for (size_t i = 0; i < notes->size(); ++i) {
        std::optional<uint64_t> onset;
        for (uint64_t f = starts[i]; f < total && !onset; ++f)
            if (std::fabs(file_left[f]) > ONSET || std::fabs(file_right[f]) > ONSET) onset = f;
        if (onset)
            std::printf("note %d onset %.3f\n", (*notes)[i].key,
                        double(*onset - starts[i]) * 1000.0 / o.rate);
        else
            std::printf("note %d onset none\n", (*notes)[i].key);
    }
    std::string error;
    if (!write_wav(o.out, o.rate, file_left, file_right, error)) {
        std::fprintf(stderr, "kwo-testhost: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Nothing is returned when the file cannot be opened, while an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run_state(const Options& o) {
    auto library = open_library(o);
    if (!library) return 1;
    auto instance = library->create();
    if (!instance) return 1;
    if (!o.load.empty()) {
        auto document = read_file(o.load);
        if (!document) {
            std::fprintf(stderr, "kwo-testhost: reading %s failed\n", o.load.c_str());
            return 1;
        }
        // Loaded before activate, so that the instance is activated with the document's settings
        // already in place.
        if (!instance->load_state(*document)) {
            std::fprintf(stderr, "kwo-testhost: the plug-in refused the document\n");
            return 1;
        }
    }
    // The values below need an active instance: the VST3 side hands them to the processor only
    // while it is active.
    if (!instance->activate(o.rate, o.block)) {
        std::fprintf(stderr, "kwo-testhost: the instance did not activate\n");
        return 1;
    }
    for (const std::string& set : o.sets) {
        const size_t eq = set.find('=');
        if (eq == std::string::npos) return usage();
        const std::string id = set.substr(0, eq);
        double value = 0;
        try {
            value = std::stod(set.substr(eq + 1));
        } catch (const std::exception&) {
            return usage();
        }
        // A host number, or an id text.
        uint32_t host = 0;
        // An id made only of digits is taken as the number itself, and anything else goes through
        // host_id_of: 12 stays 12, while a1 is hashed.
        const bool numeric = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
        host = numeric ? uint32_t(std::stoul(id)) : host_id_of(id);
        if (!instance->set_param(host, value)) {
            std::fprintf(stderr, "kwo-testhost: setting %s failed\n", id.c_str());
            return 1;
        }
    }
    auto saved = instance->save_state();
    instance->deactivate();
    if (!saved) {
        std::fprintf(stderr, "kwo-testhost: the plug-in saved nothing\n");
        return 1;
    }
    // Messages about failures go to stderr, so stdout carries only the document and a line end.
    std::printf("%s\n", saved->c_str());
    return 0;
}

int run_latency(const Options& o) {
    auto blocks = parse_numbers(o.blocks);
    if (!blocks) return usage();
    auto library = open_library(o);
    if (!library) return 1;
    auto instance = library->create();
    if (!instance) return 1;
    if (!o.buffer.empty()) {
        auto document = instance->save_state();
        // The buffer is changed by editing the saved document and loading it back, before
        // activate, so that the latency printed first already reflects it.
        if (!document || !instance->load_state(with_buffer(*document, o.buffer))) {
            std::fprintf(stderr, "kwo-testhost: setting the buffer through the state failed\n");
            return 1;
        }
    }
    if (!instance->activate(o.rate, o.block) || !instance->start_processing()) {
        std::fprintf(stderr, "kwo-testhost: the instance did not activate\n");
        return 1;
    }
    std::printf("activate %u\n", instance->latency());
    for (uint32_t b : *blocks) {
        std::vector<float> left(b, 0.0f), right(b, 0.0f);
        instance->process(left, right, {}, std::nullopt);
        // Gives the plug-in up to a second to ask for a latency change caused by this block, so
        // that the number printed next is the updated one.
        instance->serve_requests(1000);
        std::printf("block %u %u\n", b, instance->latency());
        std::fflush(stdout);
    }
    instance->stop_processing();
    instance->deactivate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // Comes before the settings folder is made: execv runs no destructors, so a folder made
    // earlier would be left behind.
    if (command == "check") preload_interposer(argv);
    SettingsFolder settings;
    // check reads its own arguments, because it takes two paths and parse_options refuses a second
    // one.
    if (command == "check") return run_check(argc, argv);
    auto options = parse_options(argc, argv);
    if (!options) return usage();
    if (command == "render") return run_render(*options);
    if (command == "state") return run_state(*options);
    if (command == "latency") return run_latency(*options);
    return usage();
}
