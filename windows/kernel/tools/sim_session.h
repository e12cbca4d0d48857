// One run of the driver on a fresh simulated kernel, driven by the text
// commands of tvkd-sim: the tool reads them from a file or standard input, and
// the kernel tests run tables of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/kernel/shared_types.h"
#include "windows/sim/nt/kernel.h"
#include "windows/sim/nt/low_memory.h"
#include "windows/sim/usb/bus.h"

struct DeviceContext;
class StreamingEngine;
struct PcPin;

namespace tvkd_sim {

// A number as the commands write them: decimal, or hexadecimal after "0x".
std::optional<uint64_t> parse_number(std::string_view text);
// Pairs of hexadecimal digits.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text);
// The trace line of a bulk transfer's event at a time in ms (sim_midi.cpp):
// usb P midi-out n=N inflight=I t=T, usb P midi-out-done status=S t=T, usb P
// midi-in bytes=N status=S t=T (a read's completion).
std::string bulk_text(int plug, const winsim::BulkEvent& e, int64_t ms);

// The trace line of a steady-state cycle (sim_trace.cpp): "cycle P t=T
// src=K bytes=L0,L1,..." for a capture transfer about to complete while the
// engine is aligned; nothing for any other event.
std::optional<std::string> cycle_text(int plug, StreamingEngine* engine, const winsim::TransferEvent& e,
                                      int64_t now);

// A status as the tool prints it: 0x and eight hexadecimal digits.
std::string status_text(NTSTATUS status);


class Session {
  public:
    // A fresh simulated kernel with cpus processors, and the driver loaded;
    // before_load may prepare the kernel first (a failure to inject).
    explicit Session(int cpus = 1, const std::function<void(winsim::Kernel&)>& before_load = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one command line and appends its answer lines to out. Blank lines and
    // those starting with '#' answer nothing. A bad command answers nothing and
    // gives the reason.
    std::optional<std::string> run(std::string_view line, std::vector<std::string>& out);

    // The end of the run: the tool's clients detach, every process exits
    // (closing its handles), every unit is unplugged, the driver unloaded, and
    // the end checks run. Answers the events of all that, then "end ok" or
    // one "end leak: WHAT" line per finding.
    std::vector<std::string> finish();

    winsim::Kernel& kernel() { return *kernel_; }
    PDRIVER_OBJECT driver() const { return driver_; }
    NTSTATUS load_status() const { return load_status_; }

    // Unloads the driver (its DriverUnload runs), and loads it again (its
    // DriverEntry runs; null when that fails).
    void unload();
    PDRIVER_OBJECT load();

    // Plugs a unit on the simulated USB bus (the default unit unless options
    // say otherwise); a unit that went away during its start is removed once
    // the start has returned, as Plug and Play does. The unit's stream events
    // are collected for the next command's answer (the options' own
    // callbacks still run).
    winsim::UsbUnit plug(winsim::UsbUnitOptions options = {});
    // The unit of a plug, also after its removal.
    std::optional<winsim::UsbUnit> unit(int plug);

    // The function device of a plugged unit and its DeviceContext (null before
    // the start or after a failed one).
    PDEVICE_OBJECT function_device(int plug);
    DeviceContext* device(int plug);

    // The events of the units' streams since the last take, in the order they
    // happened (the commands' answers carry them before their own line).
    std::vector<std::string> take_events();

    // The tool's clients of a unit's engine, as attach and detach make them:
    // the playback pin client playing bytes, the recording pin client
    // recording into a zeroed buffer of bytes' size, the DirectSound client
    // playing bytes from memory below 4 GiB (looping when asked). The unit is
    // held open while a client is attached. The error, or none and the
    // attachment's result.
    enum class ClientKind { Play, Rec, Ds };
    std::optional<std::string> attach_client(int plug, ClientKind kind, const WaveFormatBlock& format,
                                             std::vector<uint8_t> bytes, bool loop, LONG* result);
    std::optional<std::string> detach_client(int plug, ClientKind kind);
    // The recording client's buffer (empty without one).
    std::vector<uint8_t> recorded(int plug);
    // PCM at the device's rate.
    static WaveFormatBlock pcm_format(USHORT channels, USHORT bits);
    // Frames of one pair of samples, each little-endian in the given bytes.
    static std::vector<uint8_t> pair_frames(size_t frames, int32_t left, int32_t right, int bytes_per_sample);
    static const char* kind_name(ClientKind kind);

    // A pin the tool opened through the port class's client ("pc open").
    struct PortClassPin;

  private:
    struct Handle {
        ULONG process = 0;
        HANDLE handle = nullptr;
    };
    // What the bus's callbacks know of a unit: its number, its engine once a
    // client attached, whether its capture interface streams, and the
    // engine's start-up state as a capture completion began.
    struct UnitWatch {
        std::atomic<int> number{0};
        std::atomic<StreamingEngine*> engine{nullptr};
        // The engine whose steady-state cycles "trace cycle" prints (set at the plug).
        std::atomic<StreamingEngine*> traced{nullptr};
        bool streaming = false;  // the bus's control thread only
        LONG startup = 0;        // the completing thread only
    };
    // The tool's clients of a unit and the memory they play from or record to.
    struct UnitClients {
        DeviceContext* device = nullptr;
        std::optional<Handle> handle;  // held from the first attach to the last detach
        bool play = false, rec = false, ds = false;
        std::vector<uint8_t> play_buffer, rec_buffer;
        std::unique_ptr<winsim::LowMemory> ds_buffer;
        std::unique_ptr<DsSharedBlock> ds_block;
    };

    std::optional<std::string> run_command(std::string_view line, std::vector<std::string>& out);
    std::optional<std::string> plug_command(const std::vector<std::string_view>& args,
                                            std::vector<std::string>& out);
    std::optional<std::string> traffic(const std::vector<std::string_view>& args,
                                       std::vector<std::string>& out);
    std::optional<std::string> ioctl(const std::vector<std::string_view>& args,
                                     std::vector<std::string>& out);
    std::optional<std::string> buffer(const std::vector<std::string_view>& args,
                                      std::vector<std::string>& out);
    std::optional<std::string> save(const std::vector<std::string_view>& args, std::vector<std::string>& out);
    // A word of a command: a 32-bit number (or a negative one), $NAME[+N] the
    // address of an area or an event's handle value; the reason when none.
    std::optional<std::string> word_value(std::string_view arg, uint32_t* word) const;
    // Kernel memory and kernel-mode senders (sim_kernel_mode.cpp): a zeroed
    // area below 4 GiB, a guard page after it, that lives as long as the
    // session; poke NAME OFFSET
    // WORD...; a device-control request from kernel mode to the control device
    // of the handle's unit, waited for.
    uint8_t* pool_memory(size_t bytes);
    std::optional<std::string> poke(const std::vector<std::string_view>& args, std::vector<std::string>& out);
    std::optional<std::string> kernel_ioctl(const Handle& handle, ULONG code, void* input, ULONG input_length,
                                            void* output, ULONG output_length, winsim::IoResult* result);
    std::vector<std::unique_ptr<winsim::GuardedArea>> pool_areas_;
    uintptr_t next_pool_address_ = 0x70000000;  // so that scripts see the same addresses
    // The "done T" lines of the tagged requests that completed since.
    void collect_done(std::vector<std::string>& out);
    void exit_process(ULONG id);
    std::optional<std::string> stream(const std::vector<std::string_view>& args,
                                      std::vector<std::string>& out);
    // The port-class commands (sim_portclass.cpp; the 98/ME driver has none):
    // false when args are none of them.
    bool port_class_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                            std::optional<std::string>* error);
    bool pin_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                     std::optional<std::string>* error);
    // Closes the tool's open pins of a plug (every plug for 0), writing their sinks.
    void close_pins(int plug);
    std::map<std::string, std::unique_ptr<PortClassPin>, std::less<>> pins_;
    // The ASIO host's commands (sim_asio.cpp): on, fill; false when args are
    // neither.
    bool asio_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                      std::optional<std::string>* error);
    // A "set NAME t=T" line for every set of a made event since the last
    // report, each followed by its on commands; the reason when one fails.
    std::optional<std::string> report_sets(std::vector<std::string>& out);
    // A process buffer given as a direct request's output: moved (once) into
    // memory with guard bytes on both sides; its data. The guards are checked
    // after every command and clock step and at the end (a write there is a
    // violation); a process's go with it.
    uint8_t* guarded_output(const std::string& name);
    std::optional<std::string> check_guards();
    void forget_guards(ULONG process);
    // A guard violation ends the tool as the kernel's violations do.
    void enforce_guards();
    // The stream commands (sim_streams.cpp).
    std::optional<std::string> unit_command(const std::vector<std::string_view>& args,
                                            std::vector<std::string>& out);
    std::optional<std::string> inf_path(const std::vector<std::string_view>& args,
                                        std::vector<std::string>& out);
    std::optional<std::string> attach(const std::vector<std::string_view>& args,
                                      std::vector<std::string>& out);
    std::optional<std::string> detach(const std::vector<std::string_view>& args,
                                      std::vector<std::string>& out);
    std::optional<std::string> position(const std::vector<std::string_view>& args,
                                        std::vector<std::string>& out);
    std::optional<std::string> dump(const std::vector<std::string_view>& args, std::vector<std::string>& out);
    // A stream option of plug (rate=, play-latency=, in-data=): applied to the
    // unit once plugged; nullopt when the option is none of them.
    std::optional<std::optional<std::string>> stream_option(std::string_view option);
    void apply_stream_options(winsim::UsbUnit& unit);
    void watch_unit(winsim::UsbUnitOptions& options, const std::shared_ptr<UnitWatch>& watch);
    void detach_all();
    // The commands of the timer, the positions, the latency model and power
    // (sim_timing.cpp): false when the command is none of them.
    bool timing_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                        std::optional<std::string>* error);
    // trace cycle|tick on|off (sim_trace.cpp): false when the command is
    // neither; the tick trace's DPC observer.
    bool trace_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                       std::optional<std::string>* error);
    void trace_tick(const KDPC* dpc, int64_t now);
    // The commands of the MIDI pipes, the bulk trace, the timer resolution
    // and the events of a process (sim_midi.cpp): false when the command is
    // none of them.
    bool midi_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                      std::optional<std::string>* error);
    // An event line, from whichever thread causes it.
    void event(std::string line);
    void watch_timer_resolution();

    std::unique_ptr<winsim::Kernel> kernel_;
    PDRIVER_OBJECT driver_ = nullptr;
    NTSTATUS load_status_ = STATUS_SUCCESS;
    ULONG process_ = 1;
    std::vector<ULONG> processes_;  // every process that opened a handle, in order
    std::map<std::string, Handle, std::less<>> handles_;
    // Memory of the processes, as buf makes it.
    struct Area {
        ULONG process = 0;  // 0: kernel memory (buf ... pool)
        uint8_t* data = nullptr;
        size_t size = 0;
    };
    std::map<std::string, Area, std::less<>> areas_;
    // Requests sent with a tag that stayed pending, in send order.
    struct Tagged {
        std::string tag;
        winsim::Request request;
    };
    std::vector<Tagged> pending_;
    bool finished_ = false;
    // Per made event: the sets reported, the commands run after each.
    std::map<std::string, uint64_t, std::less<>> sets_seen_;
    std::map<std::string, std::vector<std::string>, std::less<>> on_set_;
    // The guarded memory of buffers given as direct requests' outputs.
    struct Guard {
        ULONG process = 0;
        uint8_t* base = nullptr;  // the guard before the data
        size_t size = 0;          // the data's
    };
    std::map<std::string, Guard, std::less<>> guards_;
    // The stream events, from whichever thread causes them.
    std::shared_ptr<std::vector<std::string>> events_;
    std::shared_ptr<std::mutex> events_mutex_;
    std::map<int, std::shared_ptr<UnitWatch>> watches_;
    std::map<int, std::unique_ptr<UnitClients>> clients_;
    // plug's stream options, for the unit it plugs.
    std::optional<uint64_t> plug_rate_;
    std::optional<ULONG> plug_play_latency_;
    std::optional<std::vector<uint8_t>> plug_in_data_;
    // The interrupt time at which the driver loaded: `clock` counts from it.
    int64_t clock_start_ = 0;
    // Bulk transfers traced (trace usb); read by the bus's callbacks.
    std::shared_ptr<std::atomic<bool>> trace_usb_ = std::make_shared<std::atomic<bool>>(false);
    // Steady-state cycles and timer DPC runs traced (trace cycle, trace tick).
    std::shared_ptr<std::atomic<bool>> trace_cycle_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> trace_tick_{false};
    bool tick_observer_ = false;
    // The events that event made, by name.
    std::map<std::string, Handle, std::less<>> events_made_;
    // Per plug: the runs of the unit's timer DPCs that "ticks P" printed last.
    std::map<int, uint64_t> ticks_read_;
};

// A pin the tool opened through the port class's client.
struct Session::PortClassPin {
    PcPin* pin = nullptr;
    int plug = 0;
    USHORT channels = 2;
    USHORT bits = 16;
    ULONG step = 0;  // of the render source's ramp; 0: silence
    std::vector<uint8_t> sunk;
    std::string sink_path;  // empty: the capture's bytes are dropped
};

}  // namespace tvkd_sim
