#pragma once
// kwo-testhost: a host of our own that loads the plug-in library through
// either format and checks it as the formats' validators would.
//
// Each format's host side (clap_host.cpp, vst3_host.cpp) opens the library
// and makes instances behind this one interface, so that the format-neutral
// subcommands (render, state, latency) and the checks that hold for both
// are written once. Every instance has a main thread and an audio thread of
// its own: calls an interface annotates for the main thread are made on the
// instance's main thread, process calls on its audio thread (the `Hosted`
// methods below marshal onto them).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testhost {

enum class Format { Clap, Vst3 };
const char* name(Format format);

// One note event of a block, at a sample offset into it; channel 0 to 15.
struct Note {
    enum Kind : uint8_t { On, Off } kind = On;
    uint8_t channel = 0;
    uint8_t key = 60;
    double velocity = 0.8;  // 0 to 1
    uint32_t offset = 0;
};

// The transport handed to a block (none when absent).
struct Transport {
    bool playing = false;
    double tempo = 120.0;
    double quarters = 0.0;
};

// A parameter as the host sees it.
struct ParamInfo {
    uint32_t id = 0;  // the host-side number
    std::string name;
    double min = 0, max = 1, default_value = 0;
    bool stepped = false;
    bool automatable = false;
    bool hidden = false;
};

// The seven parameters both formats must declare, in their order: the id
// text (whose hash is the host number), the name, the plain range and the
// default; a stepped one takes every integer of its range.
struct DeclaredParam {
    const char* id;
    const char* name;
    double min, max, default_value;
    bool stepped;
};
inline constexpr DeclaredParam DECLARED_PARAMS[] = {
    {"input", "Input", -12, 12, 0, false}, {"output", "Output", -12, 12, 0, false},
    {"c1", "C1", 0, 127, 0, true},         {"c2", "C2", 0, 127, 0, true},
    {"pad_x", "Pad X", 0, 127, 64, true},  {"pad_y", "Pad Y", 0, 127, 64, true},
    {"beam", "Beam", 0, 127, 0, true},
};

// One instance of the plug-in.
class Hosted {
  public:
    virtual ~Hosted() = default;

    // Main thread.
    virtual bool activate(double rate, uint32_t max_block) = 0;
    virtual void deactivate() = 0;
    virtual std::optional<std::string> save_state() = 0;
    virtual bool load_state(const std::string& document) = 0;
    virtual std::vector<ParamInfo> params() = 0;
    // The plain value of a parameter, and setting one (CLAP: a flush; VST3:
    // through IParameterChanges of a 0-sample process call while active, or
    // the controller while not).
    virtual std::optional<double> param_value(uint32_t id) = 0;
    virtual bool set_param(uint32_t id, double plain) = 0;
    // The latency the host last read.
    virtual uint32_t latency() = 0;
    // Serves what the plug-in asked of the host since the last call (a CLAP
    // callback or restart, a VST3 restartComponent), waiting at most
    // `timeout_ms` for a request to arrive; true when one was served.
    virtual bool serve_requests(int timeout_ms) = 0;

    // Audio thread: starts processing, then one block of `frames` samples
    // of stereo in and out (the output replaces `left` and `right`).
    virtual bool start_processing() = 0;
    virtual void process(std::vector<float>& left, std::vector<float>& right, const std::vector<Note>& notes,
                         const std::optional<Transport>& transport) = 0;
    virtual void stop_processing() = 0;
};

// The Hosted calls as each format's instance declares them, written once:
// `TESTHOST_HOSTED_CALLS` in the instance's class body. Its latency is the
// member `latency_`, the value the host last read.
#define TESTHOST_HOSTED_CALLS                                                                                \
    bool activate(double rate, uint32_t max_block) override;                                                 \
    void deactivate() override;                                                                              \
    std::optional<std::string> save_state() override;                                                        \
    bool load_state(const std::string& document) override;                                                   \
    std::vector<ParamInfo> params() override;                                                                \
    std::optional<double> param_value(uint32_t id) override;                                                 \
    bool set_param(uint32_t id, double plain) override;                                                      \
    uint32_t latency() override { return latency_; }                                                         \
    bool serve_requests(int timeout_ms) override;                                                            \
    bool start_processing() override;                                                                        \
    void process(std::vector<float>& left, std::vector<float>& right, const std::vector<Note>& notes,        \
                 const std::optional<Transport>& transport) override;                                        \
    void stop_processing() override;

// The library opened through one format.
class Library {
  public:
    virtual ~Library() = default;
    virtual Format format() const = 0;
    virtual std::unique_ptr<Hosted> create() = 0;
};

// Opens `path` (the .clap file, or the .vst3 bundle folder) through `format`;
// the error text says why not.
std::unique_ptr<Library> open_clap(const std::string& path, std::string& error);
std::unique_ptr<Library> open_vst3(const std::string& path, std::string& error);

// ---- checks ----

struct CheckContext {
    std::string clap_path;
    std::string vst3_path;
    bool have_package = false;  // KWO_PACKAGE set
};

// A check's outcome: empty for ok, else the reason.
using CheckResult = std::optional<std::string>;
struct Check {
    const char* name;
    bool needs_package;
    std::function<CheckResult(const CheckContext&)> run;
};

// The checks of each file, in the order they run.
std::vector<Check> clap_checks();
std::vector<Check> vst3_checks();
std::vector<Check> cross_checks();

}  // namespace testhost
