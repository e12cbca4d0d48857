// The ASIO driver object over a scripted unit (the one unit the scripted
// seam opens), whose answers the test gives and whose events the test sets:
// construction and its requests, the interface's answers, createBuffers'
// sharing, start's first switch, switches from the buffer event (a repeated
// event, a late one after stop), the reset request, the loss of the unit,
// dispose, a stop while a switch is in flight, and every creation of the
// driver made to fail in turn, with what it leaves open counted. Prints one
// line per check, then "N passed, M failed".
#include <windows.h>

#include <initializer_list>

#include "windows/asio/asio_driver.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/wine/test_output.h"
#include "windows/mme/wine/device_io_script.h"

namespace asio {
// The module's object count, which the COM face keeps in the DLL.
volatile LONG g_drivers;
// Finish reads this count after each release and expects zero, so one check's driver object must
// be gone before the next check begins.
void CountDriver(int change) { InterlockedExchangeAdd(&g_drivers, change); }
}  // namespace asio

namespace {

using namespace tvkd_wine;
using mme::script_seam::CountReaches;
using mme::script_seam::State;

// ---- The creation table: counts what is made and closed, fails on request --------

struct Creations {
    // Guards live, live_count and the bad_closes count, because the driver's worker thread can
    // create and close things while the test thread does too. The made count is raised with an
    // interlocked call instead.
    CRITICAL_SECTION lock;
    // An unordered table holding event handles, thread handles and memory blocks together. Past 64
    // entries nothing more is recorded, and closing an unrecorded thing would then count as a bad
    // close.
    void* live[64];
    LONG live_count;
    // Counts attempts, including the one made to fail, since Creation raises it before it decides.
    LONG made;
    LONG bad_closes;  // a close or free of something not made, or made and closed before
    LONG fail_at;     // the creation number (from 1) that fails; 0 none
    // Set by CountedFree when a block goes while the scripted map request is still pending; null
    // means this has not happened since the last reset.
    HGLOBAL freed_block_while_mapped;
} g_made;

// Events, the thread and memory blocks share one numbering, so a single fail_at can pick out each
// creation by its place in the order. Numbers begin at 1, which is why 0 fails nothing, and only
// the one chosen creation fails: those after it succeed again.
bool Creation() {
    const LONG number = InterlockedIncrement(&g_made.made);
    return number != g_made.fail_at;
}

void Add(void* thing) {
    EnterCriticalSection(&g_made.lock);
    if (g_made.live_count < 64) {
        g_made.live[g_made.live_count++] = thing;
    }
    LeaveCriticalSection(&g_made.lock);
}

// Fills the gap with the last entry, so the order in the table means nothing. Something not found
// is counted as a bad close and answered false, which keeps the callers from passing it to the
// system a second time.
bool Remove(void* thing) {
    EnterCriticalSection(&g_made.lock);
    bool found = false;
    for (LONG i = 0; i < g_made.live_count; ++i) {
        if (g_made.live[i] == thing) {
            g_made.live[i] = g_made.live[--g_made.live_count];
            found = true;
            break;
        }
    }
    if (!found) {
        ++g_made.bad_closes;
    }
    LeaveCriticalSection(&g_made.lock);
    return found;
}

HANDLE WINAPI CountedEvent(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
    if (!Creation()) {
        return nullptr;
    }
    HANDLE event = CreateEventA(security, manual, initial, name);
    Add(event);
    return event;
}

HANDLE WINAPI CountedThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID argument,
                            DWORD flags, LPDWORD id) {
    if (!Creation()) {
        return nullptr;
    }
    HANDLE thread = CreateThread(security, stack, start, argument, flags, id);
    Add(thread);
    return thread;
}

BOOL WINAPI CountedClose(HANDLE handle) { return Remove(handle) ? CloseHandle(handle) : FALSE; }

// Declared ahead because CountedFree has to ask whether a map request is pending before the
// scripted unit's state is defined.
struct Kernel;
extern Kernel g_kernel;
bool MapPending();

HGLOBAL WINAPI CountedAlloc(UINT flags, SIZE_T bytes) {
    if (!Creation()) {
        return nullptr;
    }
    HGLOBAL block = GlobalAlloc(flags, bytes);
    Add(block);
    return block;
}

// The pending test comes first, so that the block is noted whatever happens to it afterwards. The
// answer follows GlobalFree's convention: null when freed, the block itself when not, which is
// also what a block missing from the table gets.
HGLOBAL WINAPI CountedFree(HGLOBAL block) {
    if (MapPending()) {
        g_made.freed_block_while_mapped = block;
    }
    return Remove(block) ? GlobalFree(block) : block;
}

const asio::AsioCalls kCounted = {CountedEvent, CountedThread, CountedClose, CountedAlloc, CountedFree};

// ---- The scripted unit ----------------------------------------------------------

constexpr int kLogSize = 64;

struct Kernel {
    CRITICAL_SECTION lock;
    DWORD log[kLogSize];  // request codes in order
    // Goes on counting past kLogSize although the codes are then no longer stored, so a position
    // taken from it stays a true request count.
    LONG logged;
    DWORD fail_code;  // requests of this code answer FALSE
    int32_t option2;
    // Handles the driver passed in its requests; the test sets the first three to play the unit's
    // part. A non-null map_event also serves as the mark that the map request is still pending,
    // which MapPending reads.
    HANDLE reset_event, unit_event, switch_event, map_event;
    asio::AttachRecord attach;  // the last attach's record as sent
    LONG detaches;
    LONG releases;
    void* map_memory;
    DWORD map_length;
    int32_t map_frames;
    // Counts position requests, so that a check can tell that a late buffer event did not even ask
    // for the position.
    volatile LONG positions;
    int32_t device_half;
    DWORD switch_time;  // the next position answer's time
    asio::StartRecord arm;
    int32_t frame_clock;
} g_kernel;

bool MapPending() { return g_kernel.map_event != nullptr; }

// The request records carry handles as 32-bit words. Windows handles have only 32 significant
// bits, so widening the word gives back a usable handle in a 64-bit process as well.
HANDLE AsHandle(uint32_t word) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(word)); }

// Plays the kernel side of each request; r is both the request and the reply, changed in place.
// Requests come from the test's thread and from the driver's worker, so the log is written under
// the lock. Logging precedes the failure test, so a request made to fail still shows in the log.
BOOL Answer(DWORD code, LONG* r, DWORD, void* memory, DWORD length, OVERLAPPED* overlapped) {
    EnterCriticalSection(&g_kernel.lock);
    if (g_kernel.logged < kLogSize) {
        g_kernel.log[g_kernel.logged] = code;
    }
    ++g_kernel.logged;
    LeaveCriticalSection(&g_kernel.lock);
    // A failed request returns before the switch and so changes nothing in the scripted state: a
    // failed attach, for instance, stores no event handles and gives out no tokens.
    if (code == g_kernel.fail_code) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    switch (code) {
    case TVKD_IOCTL_GET_SAMPLE_RATE: r[1] = 44100; return TRUE;
    case TVKD_IOCTL_GET_SAMPLE_BYTES: r[1] = g_kernel.option2 ? 4 : 2; return TRUE;
    case TVKD_IOCTL_ASIO_ATTACH: {
        auto* a = reinterpret_cast<asio::AttachRecord*>(r);
        g_kernel.attach = *a;
        // Only a record that carries the reset event gets a reset token. Both tokens are non-zero
        // here, and the detach below writes them back to zero.
        if (a->carries_reset_event) {
            g_kernel.reset_event = AsHandle(a->reset_event);
            a->reset_token = 0x100;
        }
        g_kernel.unit_event = AsHandle(a->unit_event);
        a->unit_token = 0x200;
        return TRUE;
    }
    case TVKD_IOCTL_ASIO_DETACH: {
        auto* a = reinterpret_cast<asio::AttachRecord*>(r);
        ++g_kernel.detaches;
        a->reset_token = a->unit_token = 0;
        return TRUE;
    }
    case TVKD_IOCTL_GET_HOST_CONTROLLER: {
        auto* reply = reinterpret_cast<HostControllerReply*>(r);
        reply->NameBytes = 4;
        reply->Name[0] = 'H';
        reply->Name[1] = 'C';
        return TRUE;
    }
    case TVKD_IOCTL_SYNC_FRAME_CLOCK: g_kernel.frame_clock = r[1]; return TRUE;
    case TVKD_IOCTL_GET_CONFIG: {
        auto* config = reinterpret_cast<DriverConfigRequest*>(r);
        config->Config = {1, 4, g_kernel.option2, 1, 0, 1, 0, 0};
        config->Result = 1;
        return TRUE;
    }
    case TVKD_IOCTL_ASIO_GET_BUFFER_SIZES: {
        // In ASIO's order: minimum, maximum, preferred size and granularity. With these numbers
        // 864 is a valid size (432 + 432), while 500 is not, and the checks use both.
        const int32_t sizes[4] = {432, 9072, 432, 432};
        for (int i = 0; i < 4; ++i) {
            r[i] = sizes[i];
        }
        return TRUE;
    }
    case TVKD_IOCTL_ASIO_GET_LATENCIES: r[1] = 207; r[2] = 353; return TRUE;
    // Behaves like an overlapped request that stays open: FALSE with ERROR_IO_PENDING, and the
    // event is kept until the release request signals it. Until then the block at memory counts as
    // in use by the unit.
    case TVKD_IOCTL_ASIO_MAP_BUFFER:
        g_kernel.map_frames = r[1];
        g_kernel.map_memory = memory;
        g_kernel.map_length = length;
        g_kernel.map_event = overlapped->hEvent;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    case TVKD_IOCTL_ASIO_RELEASE_BUFFER:
        ++g_kernel.releases;
        // map_event is cleared before the event is set. A thread waiting on it may free the block
        // the moment it wakes, and CountedFree would report a block freed while mapped if the mark
        // were still there.
        if (g_kernel.map_event != nullptr) {
            HANDLE event = g_kernel.map_event;
            g_kernel.map_event = nullptr;
            SetEvent(event);
        }
        return TRUE;
    case TVKD_IOCTL_ASIO_START:
        // The driver sends this code twice on a start. Only the request with a non-zero fourth
        // word is read as a StartRecord and supplies the buffer-switch event; the other just
        // succeeds.
        if (r[3] != 0) {
            g_kernel.arm = *reinterpret_cast<asio::StartRecord*>(r);
            g_kernel.switch_event = AsHandle(g_kernel.arm.switch_event);
        }
        return TRUE;
    case TVKD_IOCTL_ASIO_STOP: return TRUE;
    case TVKD_IOCTL_ASIO_GET_POSITION:
        r[2] = static_cast<LONG>(g_kernel.switch_time);
        r[3] = g_kernel.device_half;
        InterlockedIncrement(&g_kernel.positions);
        return TRUE;
    default: return FALSE;
    }
}

// Must run before NewDriver, since the construction already sends requests and makes objects. It
// leaves live_count alone, so something left open by one check also shows in the following ones.
// It does not touch g_host either; checks that need a fresh host clear it themselves.
void ResetKernel(bool present) {
    EnterCriticalSection(&g_kernel.lock);
    g_kernel.logged = 0;
    g_kernel.fail_code = 0;
    g_kernel.option2 = 1;
    g_kernel.reset_event = g_kernel.unit_event = g_kernel.switch_event = g_kernel.map_event = nullptr;
    g_kernel.detaches = g_kernel.releases = 0;
    g_kernel.map_memory = nullptr;
    g_kernel.positions = 0;
    g_kernel.device_half = 0;
    // A value the driver is not expected to send, so that a frame clock of 0 in the checks proves
    // that the request arrived.
    g_kernel.frame_clock = -1;
    LeaveCriticalSection(&g_kernel.lock);
    State().answer = Answer;
    State().unit_present = present;
    // The scripted clock in milliseconds; CheckStreaming expects start's own switch to be stamped
    // 1000 from it.
    State().now = 1000;
    g_made.fail_at = 0;
    g_made.made = 0;
    g_made.bad_closes = 0;
    g_made.freed_block_while_mapped = nullptr;
}

// The codes logged from `from` on, as text.
Text Logged(LONG from) {
    Text text;
    for (LONG i = from; i < g_kernel.logged && i < kLogSize; ++i) {
        // Prints the 12-bit function number, which CTL_CODE places at bits 2 to 13, in place of
        // the whole code: a request built with function 0x801 appears as 2049.
        text << " " << static_cast<unsigned long>((g_kernel.log[i] >> 2) & 0xFFF);
    }
    return text;
}

// Compares the count first, so one request too many fails as surely as a wrong or missing one. The
// range has to lie within the first kLogSize requests, because later codes are not stored.
bool LogIs(LONG from, const DWORD* codes, LONG count) {
    if (g_kernel.logged - from != count) {
        return false;
    }
    for (LONG i = 0; i < count; ++i) {
        if (g_kernel.log[from + i] != codes[i]) {
            return false;
        }
    }
    return true;
}

// ---- The host -------------------------------------------------------------------

struct Host {
    asio::AsioDriver* driver;
    // Raised after the switch's entries are written, so a reader that sees n switches finds
    // entries 0 to n - 1 filled in.
    volatile LONG switches;
    int32_t indexes[64];
    uint32_t positions[64];
    uint32_t times_ms[64];
    volatile LONG messages;
    int32_t selectors[8];
    int32_t values[8];
    bool support_reset;
    // The stop race: the switch that signals its start and then rests.
    bool race;
    HANDLE race_begun;
    volatile LONG stop_called;
    // Hands out increasing numbers to the end of the resting switch and to stop's return, so that
    // their order can be compared without relying on the clock.
    volatile LONG sequence;
    LONG callback_ended, stop_returned;
} g_host;

// Stores what the driver reports for the switch, asking for the sample position from inside the
// callback as a host may. An index of -1 marks a switch not flagged as direct, which makes any
// check of the index fail.
void BufferSwitch(int32_t index, int32_t direct) {
    const LONG n = g_host.switches;
    if (n < 64) {
        g_host.indexes[n] = direct == asio::kTrue ? index : -1;
        asio::Samples position;
        asio::TimeStamp time;
        g_host.driver->getSamplePosition(&position, &time);
        g_host.positions[n] = position.low;
        // The time stamp is a 64-bit count of nanoseconds in two halves. For 1010 ms it is
        // 1,010,000,000, and the division gives 1010 again.
        const uint64_t ns = static_cast<uint64_t>(time.high) << 32 | time.low;
        g_host.times_ms[n] = static_cast<uint32_t>(ns / 1000000u);
    }
    InterlockedIncrement(&g_host.switches);
    // The flag is dropped first so that only one switch rests. The loop holds that switch until
    // the test is about to call stop, and the 300 ms then give stop time to get under way while
    // the callback is still running. Without the pause the callback could end first and the check
    // would prove nothing.
    if (g_host.race) {
        g_host.race = false;
        SetEvent(g_host.race_begun);
        while (!g_host.stop_called) {
            Sleep(1);
        }
        Sleep(300);
        g_host.callback_ended = InterlockedIncrement(&g_host.sequence);
    }
}

// Answers the support question from support_reset, whatever feature it asks about, and any other
// message with 1. The first eight messages are stored; further ones are only counted.
int32_t Message(int32_t selector, int32_t value, void*, double*) {
    const LONG n = g_host.messages;
    if (n < 8) {
        g_host.selectors[n] = selector;
        g_host.values[n] = value;
    }
    InterlockedIncrement(&g_host.messages);
    return selector == asio::kSelectorSupported ? (g_host.support_reset ? 1 : 0) : 1;
}

void RateChange(double) {}
void* TimeInfo(void*, int32_t, int32_t) { return nullptr; }

asio::Callbacks g_callbacks = {BufferSwitch, RateChange, Message, TimeInfo};

// Waits until the worker handled what it was woken for and waits again.
bool WorkerBack(LONG waits_before) { return CountReaches(State().waits, waits_before + 1); }

// A new driver over the counted creations, its worker (when it runs) in its
// wait.
asio::AsioDriver* NewDriver() {
    // Read before the construction, because the worker starts there and may reach its wait before
    // the constructor returns.
    const LONG waits = State().waits;
    auto* driver = new asio::AsioDriver(nullptr, kCounted);
    // Takes the reference that Finish later drops with Release.
    driver->inner()->AddRef();
    g_host.driver = driver;
    // With no thread there is no wait to look for, as when the thread's creation was made to fail.
    if (driver->worker.thread != nullptr) {
        WorkerBack(waits);
    }
    return driver;
}

// Ends a check: drops the test's reference and then counts what is left. The driver must not be
// used afterwards. The log position is taken first so that the message lists just the requests
// sent by the release.
void Finish(asio::AsioDriver* driver, const char* what) {
    const LONG from = g_kernel.logged;
    driver->Release();
    check(g_made.live_count == 0 && g_made.bad_closes == 0 && State().open_handles == 0,
          Text(what) << ": the release leaves nothing open (" << g_made.live_count << " made, "
                     << static_cast<long>(State().open_handles) << " handles) and closes nothing twice ("
                     << g_made.bad_closes << ")" << Logged(from));
    check(asio::g_drivers == 0, Text(what) << ": no driver object left");
}

asio::BufferInfo g_infos[4];

// Fills g_infos with inputs 0 and 1, then outputs 0 and 1, so g_infos[2] is the first output and
// g_infos[3] the second. The buffer pointers are cleared each time, so none remains from an
// earlier call.
long CreateStereo(asio::AsioDriver* driver, long size) {
    const int32_t channels[4][2] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        g_infos[i] = {channels[i][0], channels[i][1], {nullptr, nullptr}};
    }
    return driver->createBuffers(g_infos, 4, size, &g_callbacks);
}

// ---- Checks ---------------------------------------------------------------------

void CheckConstruction() {
    // clang-format off
    const struct { int32_t option2; int32_t type; } forms[] = {{1, asio::kSampleInt32Lsb}, {0, asio::kSampleInt16Lsb}};
    // clang-format on
    for (const auto& form : forms) {
        ResetKernel(true);
        g_kernel.option2 = form.option2;
        asio::AsioDriver* driver = NewDriver();
        // The exact order for one unit. LogIs also checks the count, so an added, dropped or moved
        // request in the construction fails here.
        const DWORD built[] = {TVKD_IOCTL_GET_SAMPLE_RATE, TVKD_IOCTL_GET_SAMPLE_BYTES, TVKD_IOCTL_ASIO_ATTACH,
                               TVKD_IOCTL_GET_HOST_CONTROLLER, TVKD_IOCTL_SYNC_FRAME_CLOCK, TVKD_IOCTL_GET_CONFIG};
        check(LogIs(0, built, 6), Text("construction sends rate, width, attach, controller, frame clock, config:") << Logged(0));
        check(g_kernel.attach.carries_reset_event == 1 && g_kernel.reset_event == driver->worker.reset_event &&
                  g_kernel.unit_event == driver->worker.unit_events[0] && g_kernel.frame_clock == 0,
              "the master's attach carries the reset-request event and unit 0's event; one unit: frame clock 0");
        check(driver->init(nullptr) == asio::kTrue, "init answers true with a unit");
        // Starting from -1 shows that the answers were really written and not left as they were.
        long inputs = -1, outputs = -1, in_latency = -1, out_latency = -1;
        check(driver->getChannels(&inputs, &outputs) == 0 && inputs == 2 && outputs == 2, "2 inputs and 2 outputs");
        long sizes[4] = {-1, -1, -1, -1};
        check(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]) == 0 && sizes[0] == 432 &&
                  sizes[1] == 9072 && sizes[2] == 432 && sizes[3] == 432,
              Text("sizes {432, 9072, 432, 432}: ") << sizes[0] << " " << sizes[1] << " " << sizes[2] << " " << sizes[3]);
        // The unit reports 207 and 353, and the driver adds 432 samples even before buffers exist:
        // 207 + 432 = 639 and 353 + 432 = 785.
        check(driver->getLatencies(&in_latency, &out_latency) == 0 && in_latency == 639 && out_latency == 785,
              Text("latencies 639 and 785 without buffers: ") << in_latency << " " << out_latency);
        check(driver->canSampleRate(48000) == asio::kNoClock && driver->canSampleRate(44100.05) == 0 &&
                  driver->setSampleRate(44100) == 0,
              "only 44,100 Hz (within 0.1) is accepted");
        asio::ChannelInfo info = {0, 1, 0, 0, 0, {}};
        check(driver->getChannelInfo(&info) == 0 && info.type == form.type && info.is_active == 1 &&
                  same(info.name, "Q-FORMA NQ WAVE IN L", 21),
              Text("input 0: active, type ") << info.type << ", " << info.name);
        info = {1, 0, 0, 0, 0, {}};
        check(driver->getChannelInfo(&info) == 0 && same(info.name, "Q-FORMA NQ WAVE OUT R", 22),
              Text("output 1: ") << info.name);
        // The sevens and the 'x' are markers: they must survive the call, which shows that a
        // refused channel leaves the caller's record untouched.
        info = {2, 1, 7, 7, 7, {'x', 0}};
        check(driver->getChannelInfo(&info) == asio::kInvalidParameter && info.is_active == 7 && info.name[0] == 'x',
              "input 2 of one unit: invalid, nothing written");
        check(driver->start() == asio::kInvalidMode, "start before createBuffers: invalid mode");
        const DWORD width = form.option2 ? 4 : 2;
        const long created = CreateStereo(driver, 432);
        // Four channels with two halves each make eight. At 4 bytes a sample that is 8 * 432 * 4 =
        // 13824 bytes, at 2 bytes 6912, with up to 64 bytes more allowed. The second output's half
        // 1 is the last and starts after seven halves, at 12096 or 6048.
        check(created == 0 && g_kernel.map_length >= 8 * 432 * width &&
                  g_kernel.map_length <= 8 * 432 * width + 64 &&
                  g_infos[3].buffers[1] == static_cast<uint8_t*>(g_kernel.map_memory) + 7 * 432 * width,
              Text("the shared block holds eight halves of 432 samples of ") << static_cast<unsigned long>(width)
                                                                            << " bytes: "
                                                                            << static_cast<unsigned long>(g_kernel.map_length));
        check(driver->getChannels(nullptr, &outputs) == asio::kInvalidParameter, "a null answer pointer: invalid");
        Finish(driver, form.option2 ? "Option2 set" : "Option2 0");
        check(g_kernel.detaches == 1, "the release detaches the unit once");
    }
}

void CheckStreaming() {
    ResetKernel(true);
    g_host = {};
    g_host.support_reset = true;
    asio::AsioDriver* driver = NewDriver();
    check(CreateStereo(driver, 500) == asio::kNoMemory && g_kernel.map_memory == nullptr,
          "createBuffers(500): no memory, nothing shared");
    check(CreateStereo(driver, 432) == 0, "createBuffers(432)");
    const auto base = reinterpret_cast<uint8_t*>(g_kernel.map_memory);
    check(g_kernel.map_frames == 432 && reinterpret_cast<uintptr_t>(base) % 64 == 0 &&
              g_kernel.map_length >= 8u * 432 * 4,
          Text("the map request shares N = 432 from an aligned base, ") << static_cast<unsigned long>(g_kernel.map_length)
                                                                         << " bytes");
    // clang-format off
    const struct { int info; int half; uint32_t offset; } layout[] = {
        {0, 0, 0}, {0, 1, 1728}, {1, 0, 3456}, {1, 1, 5184}, {2, 0, 6912}, {2, 1, 8640}, {3, 0, 10368}, {3, 1, 12096},
    };
    // clang-format on
    bool placed = true;
    // One half is 432 * 4 = 1728 bytes and the offset is (2 * info + half) * 1728. Output 1's half
    // 0, for example, lies at 6 * 1728 = 10368.
    for (const auto& l : layout) {
        placed = placed && g_infos[l.info].buffers[l.half] == base + l.offset;
    }
    check(placed, "the buffers lie in the shared block as the kernel's regions do");
    long in_latency = 0, out_latency = 0;
    driver->getLatencies(&in_latency, &out_latency);
    check(in_latency == 432 + 207 && out_latency == 432 + 353, "latencies with buffers of 432");

    // start: the host fills half 0 at once; the unit then runs.
    static_cast<uint8_t*>(g_infos[2].buffers[1])[0] = 0x55;
    LONG from = g_kernel.logged;
    check(driver->start() == 0, "start");
    // The position is the number of switches times 432, so the first switch already reports 432.
    // Its time is the scripted clock's, since no position request is sent during start.
    check(g_host.switches == 1 && g_host.indexes[0] == 0 && g_host.positions[0] == 432 && g_host.times_ms[0] == 1000,
          Text("start's own switch: index 0, position 432, time 1000 ms: ") << g_host.indexes[0] << " "
                                                                             << static_cast<unsigned long>(g_host.positions[0]));
    const DWORD started[] = {TVKD_IOCTL_ASIO_START, TVKD_IOCTL_ASIO_START};
    check(LogIs(from, started, 2) && g_kernel.switch_event == driver->worker.switch_event && g_kernel.arm.arm == 1,
          Text("the unit's start, then the arming with the buffer-switch event:") << Logged(from));
    // The 0x55 was put into half 1, and BufferSwitch writes to no buffer, so only start itself can
    // have cleared it.
    check(static_cast<uint8_t*>(g_infos[2].buffers[1])[0] == 0, "start silences the block before the first switch");

    // Buffer events: the device in half 0 hands the host half 1; the same
    // half again nothing; half 1 then half 0.
    // clang-format off
    const struct { int32_t device_half; DWORD time; LONG switches; int32_t index; } events[] = {
        {0, 1010, 2, 1}, {0, 1012, 2, -9}, {1, 1020, 3, 0}, {0, 1030, 4, 1},
    };
    // clang-format on
    for (const auto& e : events) {
        // Half and time are set before the event, because the worker asks for them as soon as it
        // wakes. Traced: half 0 gives index 1 at 864; half 0 again gives no switch; half 1 gives
        // index 0 at 1296; half 0 gives index 1 at 1728. The index -9 marks the row in which no
        // new switch is to be compared.
        g_kernel.device_half = e.device_half;
        g_kernel.switch_time = e.time;
        const LONG waits = State().waits;
        SetEvent(g_kernel.switch_event);
        WorkerBack(waits);
        const LONG n = g_host.switches;
        check(n == e.switches && (e.index < 0 || (g_host.indexes[n - 1] == e.index &&
                                                  g_host.positions[n - 1] == 432u * static_cast<uint32_t>(n) &&
                                                  g_host.times_ms[n - 1] == e.time)),
              Text("device in half ") << e.device_half << " at " << static_cast<unsigned long>(e.time) << " ms: "
                                      << n << " switches, the last index " << g_host.indexes[n - 1] << " at "
                                      << static_cast<unsigned long>(g_host.times_ms[n - 1]));
    }

    // The reset request, with and without the host's support.
    for (const bool support : {true, false}) {
        g_host.support_reset = support;
        // Set back to zero so that the next messages are stored from entry 0 again. Selector 1
        // with value 3 asks whether a reset request is supported; selector 3 is the request
        // itself, sent only after a yes.
        g_host.messages = 0;
        const LONG waits = State().waits;
        SetEvent(g_kernel.reset_event);
        WorkerBack(waits);
        check(g_host.messages == (support ? 2 : 1) && g_host.selectors[0] == 1 && g_host.values[0] == 3 &&
                  (!support || g_host.selectors[1] == 3),
              Text("reset request, ") << (support ? "supported: asked, then sent" : "unsupported: only asked"));
    }

    // stop, then a late event: no switch, and no position asked.
    from = g_kernel.logged;
    check(driver->stop() == 0, "stop");
    const DWORD stopped[] = {TVKD_IOCTL_ASIO_STOP, TVKD_IOCTL_ASIO_STOP};
    check(LogIs(from, stopped, 2), Text("stop: the unit's stop, then the disarming:") << Logged(from));
    const LONG switches = g_host.switches;
    const LONG positions = g_kernel.positions;
    const LONG waits = State().waits;
    // The last switch was made for half 0, so half 1 would count as a change. The event can
    // therefore go unanswered only because the driver is stopped, not because the half repeats.
    g_kernel.device_half = 1;
    SetEvent(g_kernel.switch_event);
    WorkerBack(waits);
    check(g_host.switches == switches && g_kernel.positions == positions, "a late buffer event after stop: nothing");

    // dispose: the map request released and ended before the block goes.
    from = g_kernel.logged;
    check(driver->disposeBuffers() == 0 && g_kernel.releases == 1 && g_kernel.map_event == nullptr &&
              g_made.freed_block_while_mapped == nullptr,
          Text("dispose releases the map request and frees the block after it ended:") << Logged(from));
    check(driver->start() == asio::kInvalidMode, "start after dispose: invalid mode");
    Finish(driver, "streaming");
}

void CheckStopRace() {
    ResetKernel(true);
    g_host = {};
    asio::AsioDriver* driver = NewDriver();
    CreateStereo(driver, 432);
    driver->start();
    g_host.race_begun = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set only after start. Start makes a switch of its own, which would otherwise take the race
    // and wait for a stop that has not been called.
    g_host.race = true;
    g_kernel.device_half = 0;
    SetEvent(g_kernel.switch_event);
    const bool begun = WaitForSingleObject(g_host.race_begun, 5000) == WAIT_OBJECT_0;
    // Must come before stop: the resting switch waits for this flag while stop waits for the
    // switch, so the opposite order would leave both waiting.
    g_host.stop_called = 1;
    driver->stop();
    g_host.stop_returned = InterlockedIncrement(&g_host.sequence);
    // When stop waits as it must, the callback's end gets number 1 and stop's return number 2.
    // Were stop to return early, callback_ended would still be 0 or be the higher number.
    check(begun && g_host.callback_ended != 0 && g_host.callback_ended < g_host.stop_returned,
          "stop during a buffer switch returns only after the switch ended");
    // Closed directly, because this event was made by the test and not through the counted calls.
    CloseHandle(g_host.race_begun);
    // dispose while running stops first.
    driver->start();
    const LONG from = g_kernel.logged;
    driver->disposeBuffers();
    const DWORD disposed[] = {TVKD_IOCTL_ASIO_STOP, TVKD_IOCTL_ASIO_STOP, TVKD_IOCTL_ASIO_RELEASE_BUFFER};
    check(LogIs(from, disposed, 3), Text("dispose while running: stop, then the release:") << Logged(from));
    // createBuffers twice: the first block's request ended before it goes.
    CreateStereo(driver, 432);
    const LONG again = g_kernel.logged;
    // The second release belongs to this call: the first came from the dispose above, and the
    // CreateStereo in between only shared a new block.
    check(CreateStereo(driver, 864) == 0 && g_kernel.releases == 2 && g_made.freed_block_while_mapped == nullptr &&
              g_kernel.map_frames == 864,
          Text("createBuffers twice: the first map released and ended, then the second shared:") << Logged(again));
    driver->start();
    Finish(driver, "release while running");
    check(g_kernel.releases == 3 && g_made.freed_block_while_mapped == nullptr,
          "the release while running stops, releases the map and frees the block after it ended");
}

void CheckUnitLoss() {
    // Runs the loss twice: once handled by the worker alone, once with the test thread disposing
    // while the worker may be handling it. Whichever thread gets there first, the map must be
    // released only once and its event closed only once.
    for (const bool dispose_at_once : {false, true}) {
        ResetKernel(true);
        g_host = {};
        asio::AsioDriver* driver = NewDriver();
        CreateStereo(driver, 432);
        driver->start();
        const LONG from = g_kernel.logged;
        const LONG waits = State().waits;
        SetEvent(g_kernel.unit_event);
        if (dispose_at_once) {
            driver->disposeBuffers();
        }
        WorkerBack(waits);
        check(g_kernel.releases == 1 && g_kernel.detaches == 1 && g_made.bad_closes == 0 &&
                  g_made.freed_block_while_mapped == nullptr,
              Text(dispose_at_once ? "unit lost with a dispose at once" : "unit lost")
                  << ": one release, one detach, the map's event closed once, the block freed after the end:"
                  << Logged(from));
        Finish(driver, dispose_at_once ? "unit lost, disposed" : "unit lost");
    }
}

void CheckNoUnit() {
    ResetKernel(false);
    asio::AsioDriver* driver = NewDriver();
    char text[asio::kErrorTextBytes];
    driver->getErrorMessage(text);
    // The length of 51 is the 50 characters and the closing zero, so a longer text with the same
    // beginning would not match.
    check(driver->init(nullptr) == 0 && same(text, "Can not found a device. Please connect the device.", 51),
          Text("no unit: init false, ") << text);
    long a = 0, b = 0;
    check(driver->getChannels(&a, &b) == asio::kNotPresent && a == 0 && b == 0 && driver->stop() == 0 &&
              driver->disposeBuffers() == asio::kNotPresent,
          "no unit: no channels (written), stop ok, dispose not present");
    Finish(driver, "no unit");
}

// Every creation of the driver made to fail in turn: the construction's
// (the eight events, the start event and the thread), then createBuffers'
// (the block, the map's event).
void CheckCreationFailures() {
    ResetKernel(true);
    asio::AsioDriver* driver = NewDriver();
    // A run without failures gives the bounds for the loop below: numbers up to construction
    // belong to the constructor, and those up to all to createBuffers.
    const LONG construction = g_made.made;
    CreateStereo(driver, 432);
    const LONG all = g_made.made;
    Finish(driver, "counting");
    check(construction == 10 && all == 12, Text("the construction makes 10 objects (nine events and the thread), createBuffers 2 more: ")
                                              << construction << " " << all);
    for (LONG k = 1; k <= all; ++k) {
        ResetKernel(true);
        // Set after ResetKernel, which clears it, and before NewDriver, where the numbering
        // begins. Numbers 1 to 10 fail in the construction, 11 and 12 in createBuffers.
        g_made.fail_at = k;
        driver = NewDriver();
        const LONG from = g_kernel.logged;
        if (k <= construction) {
            // No request may be logged at all: the driver's own objects have to exist before it
            // first speaks to the unit.
            check(driver->init(nullptr) == 0 && g_kernel.logged == 0,
                  Text("creation ") << k << " failed: init false, no request sent" << Logged(from));
        } else {
            // The construction succeeded here, so init answers true and only createBuffers fails.
            // The refused start shows that the driver does not take itself to have buffers.
            check(driver->init(nullptr) == 1 && CreateStereo(driver, 432) == asio::kNoMemory &&
                      g_kernel.map_event == nullptr && driver->start() == asio::kInvalidMode,
                  Text("creation ") << k << " failed: createBuffers no memory, nothing left shared");
        }
        Finish(driver, "a failed creation");
    }
    // A failed request in the construction: attach and controller.
    // clang-format off
    const struct { DWORD code; const char* name; LONG detaches; } requests[] = {
        {TVKD_IOCTL_ASIO_ATTACH, "the master's attach", 2},
        {TVKD_IOCTL_GET_HOST_CONTROLLER, "the host controller", 1},
    };
    // clang-format on
    for (const auto& r : requests) {
        ResetKernel(true);
        g_kernel.fail_code = r.code;
        driver = NewDriver();
        // Checked before Finish, so it is the failed construction that must detach and close the
        // unit, not the later release.
        check(driver->init(nullptr) == 0 && g_kernel.detaches == r.detaches && State().open_handles == 0,
              Text(r.name) << " failed: init false, " << g_kernel.detaches << " detaches, the unit closed");
        Finish(driver, r.name);
    }
}

}  // namespace

// The locks come first, since the scripted answers and the creation table use them in every check.
// The exit code is 0 only if nothing failed and at least one check passed, so a run that checked
// nothing does not count as a success.
extern "C" void DriverTestMain() {
    InitializeCriticalSection(&g_kernel.lock);
    InitializeCriticalSection(&g_made.lock);
    CheckConstruction();
    CheckStreaming();
    CheckStopRace();
    CheckUnitLoss();
    CheckNoUnit();
    CheckCreationFailures();
    print(Text() << passed << " passed, " << failed << " failed");
    ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
