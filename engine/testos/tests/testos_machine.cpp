/*
 * Builds an emulated machine from a package or from raw flash and NAND images, drives it with
 * input scheduled by cycle count, and collects its sound for tests. Images are loaded,
 * size-checked and handed to a machine, which the TestOs constructor then configures. Input calls
 * merely queue actions; nothing reaches the machine until run_to advances the clock, firing
 * actions between execution slices and draining captured audio after each slice. first_frame ties
 * stored audio to the machine's frame count, so code that drops audio has to advance it. The last
 * part runs an external measuring script and picks numbers from its output.
 */
#include "testos_machine.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "machine/device_time.h"
#include "machine/tools/wav.h"
#include "qforma-pkg/package.h"
#include "ssfdc/ssfdc.h"

#ifndef KWO_TESTOS_DIR
#define KWO_TESTOS_DIR ""
#endif
#ifndef KWO_TESTOS_PYTHON
#define KWO_TESTOS_PYTHON ""
#endif
#ifndef KWO_TESTOS_MEASURE
#define KWO_TESTOS_MEASURE ""
#endif

namespace testos {

// ---- the standard packages

fs::path packages_dir() { return fs::path(KWO_TESTOS_DIR); }

fs::path package_zip(const std::string& name) { return packages_dir() / (name + ".zip"); }
fs::path package_folder(const std::string& name) { return packages_dir() / name; }
fs::path flash_file(const std::string& name) { return packages_dir() / (name + ".flash"); }
fs::path nand_file(const std::string& name) { return packages_dir() / (name + ".nand"); }
fs::path p00_folder(const std::string& name) { return packages_dir() / (name + "-p00"); }

// A package counts as present when its zip, folder and flash image exist, plus a NAND image unless
// the name is "base" or starts with "base-". The error_code overloads turn filesystem errors into
// false instead of exceptions.
bool have_package(const std::string& name) {
    // With an empty directory the helpers would yield relative paths, which could match files in
    // the working directory.
    if (packages_dir().empty()) return false;
    std::error_code ec;
    const bool base = name == "base" || name.starts_with("base-");
    return fs::is_regular_file(package_zip(name), ec) && fs::is_directory(package_folder(name), ec) &&
           fs::is_regular_file(flash_file(name), ec) && (base || fs::is_regular_file(nand_file(name), ec));
}

// ---- machines

namespace {

kwo::Result<Bytes> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kwo::fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. An empty file gives an empty buffer, not an error.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kwo::fail("cannot read %s", path.c_str());
    return bytes;
}

// Any model other than QFormaNq maps to Base.
machine::Model to_machine(qforma_pkg::Model m) {
    return m == qforma_pkg::Model::QFormaNq ? machine::Model::Nq : machine::Model::Base;
}

kwo::Result<std::unique_ptr<machine::Machine>> new_machine(Bytes flash, std::optional<Bytes> nand,
                                                           machine::Model model) {
    std::optional<size_t> nand_size;
    // The size is taken while the buffer is still intact; the images are moved only after the
    // check has passed, so a bad size comes back as an error and no machine is constructed.
    if (nand) nand_size = nand->size();
    if (auto ok = machine::Board::check_images(flash.size(), model, nand_size); !ok)
        return std::unexpected(ok.error());
    return std::make_unique<machine::Machine>(std::move(flash), model, std::move(nand));
}

}  // namespace

// Accepts either an unpacked folder or a zip. A path that does not exist is not a directory, so it
// goes to load_zip and fails there with the path in the message.
kwo::Result<Images> images_from_package(const fs::path& package) {
    std::error_code ec;
    auto parts =
        fs::is_directory(package, ec) ? qforma_pkg::load_dir(package) : qforma_pkg::load_zip(package);
    if (!parts) return kwo::fail("loading %s: %s", package.c_str(), parts.error().display().c_str());
    auto pkg = qforma_pkg::from_parts(parts->first, parts->second);
    if (!pkg) return kwo::fail("loading %s: %s", package.c_str(), pkg.error().display().c_str());
    // The engine's setup::nand_image: the geometry of the disk's length, both flags on.
    auto geometry = ssfdc::Geometry::for_logical_size(pkg->disk.size());
    if (!geometry) return kwo::fail("no SmartMedia geometry matches a %zu-byte disk image", pkg->disk.size());
    auto raw = ssfdc::format(pkg->disk, *geometry, ssfdc::FormatOptions{1, 1});
    if (!raw) return kwo::fail("formatting internal disk as SmartMedia: %s", raw.error().display().c_str());
    Images out;
    out.model = to_machine(pkg->model);
    out.flash = std::move(pkg->flash);
    // Only Nq receives the formatted disk; for Base, nand stays empty. Formatting has already
    // happened by this point, so geometry and format errors are reported for both models.
    if (out.model == machine::Model::Nq) out.nand = std::move(*raw);
    return out;
}

// Without engine_setup only I/O tracing and idle skipping are set, and the board keeps its own
// defaults for the rest. With it, a failure to select the DSP engine returns before the interrupt
// sources are touched.
kwo::Status prepare(machine::Machine& m, const Setup& setup) {
    m.board.trace_io = false;
    if (!setup.engine_setup) {
        m.idle_skip = setup.idle_skip;
        return {};
    }
    // worker::prepare, steps 1 and 3 to 5 (no compiler here).
    m.idle_skip = setup.idle_skip;
    m.loop_profile = false;
    m.board.audio_enabled = true;
    if (auto ok = m.board.dsp.set_engine(setup.portable_zoa); !ok) return ok;
    // Clearing first leaves exactly one source in the list. Its period also serves as the DMA end
    // delay below, so changing irl_period shifts both.
    m.board.irl_sources.clear();
    m.board.irl_sources.push_back({uint8_t(IRL_LEVEL), setup.irl_period, 0});
    m.board.sh7750.dmac.end_delay = setup.irl_period;
    m.board.sh7750.dmac.enabled = true;
    m.board.new_epoch();
    return {};
}

// A constructor cannot return a status, so a failed prepare is thrown; boot_package and
// boot_images catch it and turn it back into an error result.
TestOs::TestOs(std::unique_ptr<machine::Machine> m, Setup setup) : m_(std::move(m)), setup_(setup) {
    if (auto ok = prepare(*m_, setup_); !ok) throw std::runtime_error(ok.error().display());
    m_->board.dsp.capture_pairs_limit = UINT64_MAX;
    m_->board.dsp.capture_pairs.clear();
    // Capture starts empty here, so the frame count at this moment is the offset of audio[0].
    // frame_of relies on that pairing.
    first_frame = m_->board.dsp.frames;
}

kwo::Result<std::unique_ptr<TestOs>> boot_package(const fs::path& package, Setup setup) {
    auto images = images_from_package(package);
    if (!images) return std::unexpected(images.error());
    auto m = new_machine(std::move(images->flash), std::move(images->nand), images->model);
    if (!m) return kwo::fail_with(m.error(), "%s", package.c_str());
    try {
        return std::make_unique<TestOs>(std::move(*m), setup);
    } catch (const std::exception& e) {
        return kwo::fail("preparing the machine: %s", e.what());
    }
}

kwo::Result<std::unique_ptr<TestOs>> boot_images(const fs::path& flash, const std::optional<fs::path>& nand,
                                                 machine::Model model, Setup setup) {
    auto f = read_file(flash);
    if (!f) return std::unexpected(f.error());
    std::optional<Bytes> n;
    if (nand) {
        auto bytes = read_file(*nand);
        if (!bytes) return std::unexpected(bytes.error());
        n = std::move(*bytes);
    }
    auto m = new_machine(std::move(*f), std::move(n), model);
    if (!m) return kwo::fail_with(m.error(), "%s", flash.c_str());
    try {
        return std::make_unique<TestOs>(std::move(*m), setup);
    } catch (const std::exception& e) {
        return kwo::fail("preparing the machine: %s", e.what());
    }
}

kwo::Result<std::unique_ptr<TestOs>> boot(const std::string& name, Setup setup) {
    return boot_package(package_zip(name), setup);
}

// Advances a fixed number of cycles and does not look at status(), so success means the machine
// was booted and run, not that the ready block was seen. run_until_ready does check.
kwo::Result<std::unique_ptr<TestOs>> boot_ready(const std::string& name, Setup setup) {
    if (!have_package(name)) return kwo::fail("the standard packages were not built");
    auto t = boot(name, setup);
    if (t) (*t)->run_to(READY_CYCLES);
    return t;
}

// ---- timed input

void TestOs::queue(uint64_t cycle, std::function<void(machine::Machine&)> action) {
    // order_ grows with each call, so actions queued for the same cycle fire in the order they
    // were queued. The list stays sorted by cycle and then order, which lets run_to look only at
    // the front.
    Event e{cycle, order_++, std::move(action)};
    auto at = std::upper_bound(events_.begin(), events_.end(), e, [](const Event& a, const Event& b) {
        return a.cycle < b.cycle || (a.cycle == b.cycle && a.order < b.order);
    });
    events_.insert(at, std::move(e));
}

void TestOs::at(uint64_t cycle, std::function<void(machine::Machine&)> action) {
    queue(cycle, std::move(action));
}

// The lambda holds this, so the object must stay at the same address while events are pending. The
// recorded time is the cycle at which the bytes were really pushed, which can be later than the
// one requested.
void TestOs::midi_at(uint64_t cycle, std::vector<uint8_t> bytes) {
    queue(cycle, [this, bytes = std::move(bytes)](machine::Machine& m) {
        midi_pushed_.push_back(m.cycles);
        m.board.sh7750.serial_rx_push(1, bytes);
    });
}

void TestOs::tap_at(uint64_t cycle, uint8_t switch_index) {
    queue(cycle, [switch_index](machine::Machine& m) { m.tap_switch(machine::panel::Switch(switch_index)); });
}

void TestOs::switch_at(uint64_t cycle, uint8_t switch_index, bool pressed) {
    queue(cycle, [switch_index, pressed](machine::Machine& m) {
        m.set_switch(machine::panel::Switch(switch_index), pressed);
    });
}

void TestOs::knob_at(uint64_t cycle, uint8_t knob, uint8_t value) {
    queue(cycle, [knob, value](machine::Machine& m) { m.set_knob(knob, value); });
}

void TestOs::dial_at(uint64_t cycle, int8_t steps) {
    queue(cycle, [steps](machine::Machine& m) { m.turn_dial(steps); });
}

void TestOs::analog_at(uint64_t cycle, uint8_t index, uint16_t value) {
    queue(cycle, [index, value](machine::Machine& m) {
        // The panel updates its own state and returns the bytes to report, which are passed on
        // through serial port 2. An empty report means nothing is sent.
        const std::vector<uint8_t> report = m.board.panel.set_analog(index, value);
        if (!report.empty()) m.board.sh7750.serial_rx_push(2, report);
    });
}

void TestOs::touch_at(uint64_t cycle, bool pressed, double x, double y) {
    // The panel is given the clock at the time of firing, not the requested cycle.
    queue(cycle, [pressed, x, y](machine::Machine& m) { m.board.panel.set_touch(m.cycles, pressed, x, y); });
}

void TestOs::ext_audio_at(uint64_t cycle, std::span<const std::pair<int32_t, int32_t>> frames) {
    std::vector<uint64_t> words;
    words.reserve(frames.size());
    // Left goes in the low 32 bits and right in the high 32. Casting through uint32_t stops a
    // negative left sample from sign-extending over the right: l = -1, r = 2 packs to
    // 0x00000002FFFFFFFF. Packing now also means the caller's span need not outlive this call.
    for (auto [l, r] : frames) words.push_back(uint64_t(uint32_t(l)) | uint64_t(uint32_t(r)) << 32);
    queue(cycle, [words = std::move(words)](machine::Machine& m) {
        for (uint64_t w : words) m.board.dsp.push_ext_audio(w);
    });
}

// ---- running

void TestOs::take_audio() {
    auto& pairs = m_->board.dsp.capture_pairs;
    if (setup_.keep_audio) {
        audio.insert(audio.end(), pairs.begin(), pairs.end());
    } else {
        // Dropped pairs still move the offset: with first_frame at 100, discarding 50 pairs makes
        // it 150, so later frame positions stay correct.
        first_frame += pairs.size();
    }
    pairs.clear();
}

// Fires everything due, then runs to the nearer of the target and the next event, and repeats.
// Events due exactly at the target fire before it returns. A target already in the past runs no
// cycles but still fires due events.
void TestOs::run_to(uint64_t cycle) {
    while (true) {
        while (!events_.empty() && events_.front().cycle <= m_->cycles) {
            // The event is taken out of the list before it runs, so an action may queue further
            // events without disturbing the one in progress.
            Event e = std::move(events_.front());
            events_.erase(events_.begin());
            e.action(*m_);
            // The action changed the machine from outside its run loop, so a new epoch is started
            // before execution resumes, as prepare does after its own changes.
            m_->board.new_epoch();
        }
        if (m_->cycles >= cycle) break;
        const uint64_t next = events_.empty() ? cycle : std::min(cycle, events_.front().cycle);
        m_->run_cycles(next);
        take_audio();
    }
}

// Status is polled only between steps, so the machine can run up to a step past the moment it
// became ready. It is checked once more after the last slice, before the limit gives false. step
// must be above zero, or the clock would not advance.
bool TestOs::run_until_ready(uint64_t limit, uint64_t step) {
    while (!status()) {
        if (m_->cycles >= limit) return false;
        run_to(std::min(limit, m_->cycles + step));
    }
    return true;
}

// ---- observation

uint32_t TestOs::ram_word(uint32_t physical) const { return m_->board.ram_value(physical, 4).value_or(0); }

std::optional<Status> TestOs::status() const {
    std::array<uint32_t, STATUS_WORDS> w{};
    for (uint32_t i = 0; i < STATUS_WORDS; ++i) w[i] = ram_word(STATUS_ADDRESS + 4 * i);
    // Until the first word holds the magic value, the other words mean nothing and no status is
    // reported.
    if (w[0] != STATUS_MAGIC) return std::nullopt;
    return Status{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
}

// ---- audio

void TestOs::clear_audio() {
    // The size must be added before the clear: with first_frame at 100 and 48 stored pairs, the
    // next pair belongs to offset 148.
    first_frame += audio.size();
    audio.clear();
}

// Estimates the frame by division, then steps down or up until it is the earliest one due at or
// after the cycle; k ends at 1 or more. If k settles at 294 with first_frame at 100, the index is
// 193. The result is negative when that frame precedes the stored audio, and it may lie past the
// end of audio.
int64_t TestOs::frame_of(uint64_t cycle) const {
    // The first frame k with frame_due(k) >= cycle; pair index k - 1 - first_frame.
    uint64_t k = cycle * 147 / 800000;  // frame_due(k) <= cycle
    while (k > 1 && machine::frame_due(k - 1) >= cycle) --k;
    while (k == 0 || machine::frame_due(k) < cycle) ++k;
    return int64_t(k) - 1 - int64_t(first_frame);
}

void TestOs::write_wav(const fs::path& path, size_t from, size_t count) const {
    // Clamping from first keeps the subtraction below from wrapping. With 1000 pairs, from 900 and
    // count 500 writes 100; a start past the end writes none.
    from = std::min(from, audio.size());
    count = std::min(count, audio.size() - from);
    if (auto ok = machine::wav::write_float_wav(path.string(), audio.data() + from, count); !ok)
        throw std::runtime_error(ok.error().display());
}

// ---- measure.py

std::string python() { return KWO_TESTOS_PYTHON; }
fs::path measure_script() { return fs::path(KWO_TESTOS_MEASURE); }

using pkg_gen::quote;

kwo::Result<std::string> run_measure(const std::vector<std::string>& args) {
    if (python().empty() || measure_script().empty()) return kwo::fail("no python3 with numpy was found");
    std::string cmd = quote(python()) + " " + quote(measure_script().string());
    // Each argument is quoted separately because popen passes the whole string to a shell.
    for (const std::string& a : args) cmd += " " + quote(a);
    TempDir dir;
    const fs::path err = dir / "stderr";
    // Error text goes to a file so that the pipe carries only the script's standard output. dir
    // has to live until that file has been read back below.
    cmd += " 2>" + quote(err.string());
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return kwo::fail("cannot run %s", cmd.c_str());
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The pipe is read to its end before this waits for the child, so a long output cannot stall
    // it. A child that did not exit normally is reported as -1.
    const int rc = pclose(p);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
        std::ifstream e(err);
        std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
        return kwo::fail("measure.py exited with %d: %s", WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text.c_str());
    }
    return out;
}

// A plain text search, not a JSON parser: it takes the first match at any nesting depth and needs
// exactly one space after the colon. For key "rms", the text "rms": -12.5 gives -12.5, while a
// quoted string value gives nullopt because strtod consumes nothing.
std::optional<double> json_number(const std::string& json, const std::string& key) {
    const std::string pattern = "\"" + key + "\": ";
    const size_t at = json.find(pattern);
    if (at == std::string::npos) return std::nullopt;
    const char* p = json.c_str() + at + pattern.size();
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return std::nullopt;
    return v;
}

}  // namespace testos
