// tvkd-sim [--cpus N] [--clock-start MS] [--registry FILE] [--registry-out FILE] [SCRIPT]: loads
// the driver on a fresh simulated kernel and runs the commands of SCRIPT (or
// standard input), one a line, printing each answer. At the end every handle
// closes as its process exits, every unit is unplugged and the driver
// unloaded; the end checks then print "end ok", or one "end leak: WHAT" line
// per finding and the tool exits 1. A bad command exits 2; a violation of the
// NT interface prints its message on standard error and exits 3.
//
// --registry loads a .reg file into the registry before the driver's entry;
// --registry-out writes the registry as a .reg file after the end checks;
// --clock-start makes the interrupt time the driver sees start at MS ms
// (clock still counts from 0).
//
// Commands (numbers decimal or 0x hex; '#' and blank lines are ignored):
//   plug [OPTION...]                      -> plug P status=0xSSSSSSSS
//       fail=thread, fail=pool:N          the start's thread creation or N-th allocation fails
//       descriptor=HEX                    the configuration descriptor the unit reports
//       device-descriptor=HEX             its device descriptor
//       controller=TEXT                   its host controller's name (no blanks)
//       controller-length=N               the name's length word (characters) when it differs
//       unplug-at=K, fail-request=K       the unit goes away at, or fails, its K-th control
//                                         request; a unit gone is removed after its start
//       async                             control requests complete from the bus's thread
//       rate=HZ                           the unit's capture sample clock (decimals allowed)
//       play-latency=K                    the playback pipe starts K frames later than capture
//       in-data=FILE                      the captured samples: 6-byte frames, in a loop
//       in-ramp=STEP                      the captured samples: frame k of the sample clock
//                                         counted from virtual time 0 carries channel 0 =
//                                         (k x STEP) mod 2^23, channel 1 = 0x7FFFFF - that
//       frame-base=N                      the unit's USB frame number is N + the virtual ms
//   unplug P                              -> unplug P status=...
//   traffic P                             -> the unit's control requests since the last
//                                            traffic P, one a line, then traffic end
//   open H PATH / close H [close-only]    -> open H status=... / close H status=...
//                                            (close-only: IRP_MJ_CLOSE alone, as wine sends it)
//   ioctl H CODE [len=BYTES] [in=N] [out=N] [null] [buf=NAME] [data=NAME] [tag=T] [kernel] [WORD...]
//                                         -> ioctl H 0xCCCCCCCC status=... info=N W0 W1 ...
//                                            (words may be negative, down to -2147483648; a
//                                            word $NAME or $NAME+N is the address of buffer
//                                            NAME; in=/out= the lengths, by default the
//                                            record's; null a null record; buf=NAME the record
//                                            is the buffer; data=NAME the direct codes' output
//                                            buffer, the words their input, with guard bytes
//                                            on both sides that a write breaks (exit 3); kernel: sent
//                                            from kernel mode to the control device of H's
//                                            unit, the record in kernel memory, buffers from
//                                            pool only)
//                                         -> ioctl H 0xCCCCCCCC pending tag=T for a tagged
//                                            request kept pending, later done T status=... info=N
//   cancel T                              -> cancel T (CancelIo of pending request T)
//   buf NAME SIZE [pool] [fill=BYTE] [hex=HEX]
//                                         -> buf NAME addr=0xAAAAAAAA: memory of the current
//                                            process (pool: kernel memory), ending at a page
//                                            end before an inaccessible page, below 4 GiB
//   poke NAME OFFSET WORD...              -> poke NAME: 32-bit words written from byte OFFSET
//                                            (words as ioctl takes them)
//   save NAME FILE [OFFSET LENGTH]        -> save NAME bytes=N: the buffer's bytes now (a part)
//   fill NAME OFFSET COUNT WIDTH START STEP
//                                         -> fill NAME bytes=N: COUNT little-endian integers of
//                                            WIDTH bytes from OFFSET, START + i x STEP
//   echo TEXT                             -> TEXT
//   fail map N                            -> fail map N: the N-th mapping of an MDL from now fails
//   unit P infpath=TEXT|hex:HEX|none      -> unit P infpath: the "InfPath" value of the unit's
//                                            driver key (REG_SZ of TEXT with its NUL, the bytes,
//                                            or no value)
//   process N / exit N                    -> process N / exit N status=...
//   link LINK TARGET / unlink LINK        -> link LINK status=... / unlink LINK status=...
//   names                                 -> device NAME, link NAME -> TARGET ..., names end
//   pool                                  -> pool 'TAG' blocks=N bytes=N ..., pool end
//   shutdown                              -> shutdown status=... devices=N
//   registry                              -> the registry as .reg text, registry end
//   clock MS                              -> clock T (the virtual clock's total, in ms),
//                                            advanced a millisecond at a time
//   ticks P                               -> ticks P n=N: runs of the unit's timer DPCs since
//                                            its plug or the last ticks P
//   power P d0|d1|d2|d3|N                 -> power P status=... (a device set-power request)
//   query-power P N                       -> query-power P N status=...
//   caps P                                -> caps P status=... surprise-removal-ok=0|1
//                                            others=same|changed (the power object's answer
//                                            on a record the bus filled)
//   delays bufsize=B play=ON,ADJ rec=ON,ADJ align=BA rate=HZ [eight=0|1]
//                                         -> delays capture_ms=... capture_frames=...
//                                            playback_ms=... playback_bytes=...
//                                            bytes_per_ms=... transfer_ms=... (a stream's
//                                            values: capture at 44,100 Hz, playback at HZ)
//   latency-row HZ                        -> latency-row HZ in=... out=... cap=... play=...
//                                            cap8=... play8=...
//   position queued=Q pos=P reported=R age=A transfer=T bpm=B interp=0|1
//                                         -> position value=V (a play clock whose last cycle
//                                            was A ms ago, read)
//   stream start P / stream stop P        -> stream start P count=N (as the engine does)
//   unit P short MS BYTES                 the capture packet of millisecond MS reports BYTES
//   unit P error MS COUNT                 capture transfers holding those frames fail
//   unit P refuse capture|playback N      the N-th submission after the streams next start
//                                         is refused inside IoCallDriver
//   unit P stall MS COUNT                 playback submissions then stay held until cancelled
//                                         (each -> the command itself)
//   attach P play bits=B data=FILE        the playback pin client, stereo, FILE its buffer
//   attach P rec bits=B frames=N          the recording pin client, stereo, N frames
//   attach P ds bits=B channels=C data=FILE loop=0|1
//                                         the DirectSound client, playing
//                                         -> attach P KIND result=R frame=F
//   detach P play|rec|ds                  -> detach P KIND
//   pos P                                 -> pos P play=B rec=B ds=B (bytes)
//   dump P out FILE                       -> dump P out bytes=N: every playback byte the unit took
//   dump P rec FILE                       -> dump P rec bytes=N: the recording client's buffer
//   dump P midi-out FILE                  -> dump P midi-out bytes=N: the packets of every OUT
//                                         transfer completed with success, 4 bytes each
//   midi P in HEX                         -> midi P in bytes=N: bytes the unit sends; the pending
//                                         read completes at the next frame with up to its length
//   midi P in-fail N                      the next N reads (the pending one first) fail
//   midi P out-fail N                     the next N OUT transfers fail
//   midi P out-stall on|off               OUT transfers held; off completes them at the next frame
//   midi P out-release N                  the N oldest held OUT transfers complete now
//   midi P sync on|off                    both bulk pipes complete inside IoCallDriver
//   trace usb on|off                      the bulk transfers' events (below)
//   event NAME                            -> event NAME handle=0xHHHHHHHH: an event of the process;
//                                         $NAME in ioctl words is its handle; whenever the
//                                         driver sets it: set NAME t=T (T the virtual time in
//                                         100 ns units) after the command or the clock's
//                                         millisecond that set it
//   on NAME COMMAND... / on NAME off      -> on NAME COMMAND / on NAME off: COMMAND runs after
//                                         each set NAME line (%n: the set's number, from 1)
//   events                                -> event NAME sets=N refs=R per event, then events end
//   timer-res                             -> timer-res 100ns=R: the timer resolution in force
//
// Events, printed as they happen during a command: streams P on|off frame=F;
// cap P n=K frame=S bytes=L0,... status=ok|err|cancelled (or frame=- bytes=-
// status=refused); play P n=J frame=S bytes=L0,... answers=K|- (frame=- and
// status=refused or status=held when so); aligned P D=D at=K; resolution
// requests=N at every timer resolution request or release (N: the driver's
// requests held after it); with trace usb on, usb P midi-out n=N inflight=I
// t=T at each OUT submission, usb P midi-out-done status=S t=T and usb P
// midi-in bytes=N status=S t=T at each completion.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "windows/kernel/tools/sim_session.h"

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: tvkd-sim [--cpus N] [--clock-start MS] [--registry FILE] [--registry-out FILE] [SCRIPT]\n");
    return 2;
}

bool read_file(const char* path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
    int cpus = 1;
    const char* path = nullptr;
    const char* registryIn = nullptr;
    const char* registryOut = nullptr;
    std::optional<uint64_t> clockStart;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--registry" && i + 1 < argc) {
            registryIn = argv[++i];
        } else if (arg == "--registry-out" && i + 1 < argc) {
            registryOut = argv[++i];
        } else if (arg == "--clock-start" && i + 1 < argc) {
            clockStart = tvkd_sim::parse_number(argv[++i]);
            // The interrupt time in 100 ns units stays below 2^62.
            if (!clockStart || *clockStart > (uint64_t{1} << 62) / winsim::kMillisecond) {
                std::fprintf(stderr, "tvkd-sim: --clock-start takes milliseconds\n");
                return 2;
            }
        } else if (arg == "--cpus" && i + 1 < argc) {
            std::optional<uint64_t> count = tvkd_sim::parse_number(argv[++i]);
            if (!count || *count < 1 || *count > 64) {
                std::fprintf(stderr, "tvkd-sim: --cpus takes a count of 1 to 64\n");
                return 2;
            }
            cpus = static_cast<int>(*count);
        } else if (!path && arg.size() > 0 && arg[0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    std::ifstream file;
    if (path) {
        file.open(path);
        if (!file) {
            std::fprintf(stderr, "tvkd-sim: cannot read %s\n", path);
            return 2;
        }
    }
    std::istream& input = path ? static_cast<std::istream&>(file) : std::cin;

    std::string registry;
    if (registryIn && !read_file(registryIn, &registry)) {
        std::fprintf(stderr, "tvkd-sim: cannot read %s\n", registryIn);
        return 2;
    }
    std::optional<std::string> registryError;
    tvkd_sim::Session session(cpus, [&](winsim::Kernel& kernel) {
        if (clockStart) {
            kernel.set_clock_start(static_cast<int64_t>(*clockStart) * winsim::kMillisecond);
        }
        if (!registryIn) {
            return;
        }
        kwo::Status loaded = kernel.load_registry_text(registry);
        if (!loaded) {
            registryError = loaded.error().display();
        }
    });
    if (registryError) {
        std::fprintf(stderr, "tvkd-sim: %s: %s\n", registryIn, registryError->c_str());
        return 2;
    }
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        std::vector<std::string> answer;
        std::optional<std::string> error = session.run(line, answer);
        for (const std::string& text : answer) {
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
        if (error) {
            std::fprintf(stderr, "tvkd-sim: line %d: %s\n", number, error->c_str());
            return 2;
        }
    }
    std::vector<std::string> end = session.finish();
    for (const std::string& text : end) {
        std::printf("%s\n", text.c_str());
    }
    if (registryOut) {
        std::ofstream out(registryOut, std::ios::binary);
        out << session.kernel().registry_text();
        out.close();
        if (!out) {
            std::fprintf(stderr, "tvkd-sim: cannot write %s\n", registryOut);
            return 2;
        }
    }
    return !end.empty() && end.back() == "end ok" ? 0 : 1;
}
