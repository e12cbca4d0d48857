/*
 * Implements the ASIO driver object over a set of units, each opened as a kernel device. The first
 * unit that opens becomes the master, which gives the sample rate and sample size; further units
 * join it during construction. The host then calls createBuffers, start, stop and disposeBuffers,
 * while the worker's steps at the end react to kernel events. Both sides meet in the atomics
 * running, callbacks, buffer_size and half_flag, and in switch_lock, which is held during a buffer
 * or reset step. A failed construction still leaves an object that can be called, with unit_count
 * 0.
 */
#include "windows/asio/asio_driver.h"

#include "windows/mme/device_io.h"

namespace asio {

namespace {

constexpr char kNoDeviceText[] = "Can not found a device. Please connect the device.";

// The defaults until the master's configuration is read.
constexpr DriverConfig kDefaultConfig = {1, 4, 1, 1, 0, 1, 0, 0};

// Copies at most capacity - 1 characters and ends the text with 0 in every case, so capacity must
// be at least 1. With a capacity of 4, "Internal" becomes "Int".
void CopyText(char* to, const char* from, int capacity) {
    int at = 0;
    for (; from[at] && at < capacity - 1; ++at) {
        to[at] = from[at];
    }
    to[at] = 0;
}

// The kernel records carry handles as 32-bit words. Nothing is lost on 64-bit Windows, where
// handles have 32 significant bits.
uint32_t HandleWord(HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

BOOL Held(HANDLE unit, DWORD code, void* record, DWORD size) { return mme::HeldRequest(unit, code, record, size); }

// The unit's host controller names the same one as `master`'s: the same
// length and the same bytes.
bool SameController(const HostControllerReply& a, const HostControllerReply& b) {
    // Two empty names compare as equal, so a unit that reports no name is not joined to a master
    // that reports none either.
    if (a.NameBytes != b.NameBytes) {
        return false;
    }
    uint32_t bytes = static_cast<uint32_t>(a.NameBytes);
    // The length comes from the driver's reply; capping it keeps the loop inside the Name field.
    if (bytes > kHostControllerNameBytes) {
        bytes = kHostControllerNameBytes;
    }
    const auto* x = reinterpret_cast<const uint8_t*>(a.Name);
    const auto* y = reinterpret_cast<const uint8_t*>(b.Name);
    for (uint32_t i = 0; i < bytes; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// Used after a detach, so that no event or token of the ended attachment stays in the record.
// UnitLost relies on unit_token being 0 to recognise a unit that is gone.
void ClearAttach(AttachRecord& record) {
    record.carries_reset_event = 0;
    record.reset_event = 0;
    record.reset_token = 0;
    record.unit_event = 0;
    record.unit_token = 0;
}

}  // namespace

namespace {
#if defined(TVLX_98ME)
// The build picks one form: its device name goes into the unit paths and its settings program is
// what controlPanel starts.
constexpr DriverForm kForm = {mme::kDeviceName6360, mme::SettingsProgram::Tvcf6360};
#else
constexpr DriverForm kForm = {mme::kDeviceName7360, mme::SettingsProgram::Tvcf7360};
#endif
}  // namespace

const DriverForm& BuiltForm() { return kForm; }

// ---- Construction and destruction ----------------------------------------------

AsioDriver::AsioDriver(IUnknown* outer, const AsioCalls& calls)
    : inner_(this), outer_(outer ? outer : &inner_), calls_(calls), worker{} {
    // A constructor cannot return an error, so each failure goes through FailConstruction, which
    // leaves unit_count at 0; init then answers kFalse and getErrorMessage gives the text.
    CountDriver(+1);
    for (int i = 0; i < kMaxUnits; ++i) {
        present[i] = 0;
        units[i] = AsioUnit{};
        mme::BuildUnitPath(units[i].path, i, kForm.device_name);
        // INVALID_HANDLE_VALUE is the mark of a unit that is not open. It is set for all units
        // before anything can fail, because the cleanup loops test it.
        units[i].handle = INVALID_HANDLE_VALUE;
    }
    master.store(nullptr, std::memory_order_relaxed);
    unit_count = 0;
    inputs_per_unit = outputs_per_unit = 0;
    sample_bytes = 0;
    half_bytes = 0;
    sample_rate = 0;
    error_text[0] = 0;
    // The three locks have separate jobs: lock covers the published position and time, switch_lock
    // is held for the length of a worker step, and release_lock lets one thread at a time end a
    // map request.
    InitializeCriticalSection(&lock);
    InitializeCriticalSection(&switch_lock);
    InitializeCriticalSection(&release_lock);
    running.store(0, std::memory_order_relaxed);
    callbacks.store(nullptr, std::memory_order_relaxed);
    buffer_size.store(0, std::memory_order_relaxed);
    sample_position = 0;
    half_flag.store(0, std::memory_order_relaxed);
    published_position = 0;
    switch_time = published_time = 0;
    configuration = {kDefaultConfig, 0};

    worker.driver = this;
    worker.calls = &calls_;
    // The worker has to exist first, because attaching a unit hands the worker's event handles to
    // the kernel.
    if (!StartWorker(worker) || !OpenMasterUnit()) {
        FailConstruction();
        return;
    }
    AsioUnit& first = *master.load(std::memory_order_relaxed);
    HostControllerReply master_controller = {};
    HostControllerReply controller;
    bool ok = Held(first.handle, TVKD_IOCTL_GET_HOST_CONTROLLER, &master_controller, sizeof master_controller);
    bool several = false;
    // The lower indices have already failed to open, so the search goes on after the master. A
    // unit joins if it sits on another host controller than the master and runs at the same sample
    // rate.
    for (int i = first.path.index + 1; ok && i < kMaxUnits; ++i) {
        AsioUnit& unit = units[i];
        unit.handle = mme::device_io::OpenA(unit.path.path);
        if (unit.handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        // Cleared for each unit, so that no bytes of the previous unit's name take part in the
        // comparison.
        controller = HostControllerReply{};
        ValueRecord rate = {0, 0};
        if (Held(unit.handle, TVKD_IOCTL_GET_HOST_CONTROLLER, &controller, sizeof controller) &&
            !SameController(controller, master_controller) &&
            Held(unit.handle, TVKD_IOCTL_GET_SAMPLE_RATE, &rate, sizeof rate) && rate.value == sample_rate) {
            // A joining unit registers its own unit event alone; the reset event was given to the
            // kernel with the master's record.
            unit.attach = {0, 0, 0, 0, HandleWord(worker.unit_events[i]), 0};
            // A suitable unit that cannot be attached fails the whole construction. Its handle is
            // still open here, and FailConstruction detaches and closes it.
            if (!Held(unit.handle, TVKD_IOCTL_ASIO_ATTACH, &unit.attach, sizeof unit.attach)) {
                ok = false;
                break;
            }
            ++unit_count;
            several = true;
            continue;
        }
        // A unit that was turned down must be closed here, since the loop below takes any handle
        // still open as a present unit.
        mme::CloseHeldHandle(unit.handle);
    }
    if (!ok) {
        FailConstruction();
        return;
    }
    for (int i = 0; i < kMaxUnits; ++i) {
        AsioUnit& unit = units[i];
        present[i] = unit.handle != INVALID_HANDLE_VALUE;
        if (present[i]) {
            // The frame clock is synchronised when at least two units run together; a single unit
            // is sent 0.
            unit.frame_clock = several ? 1 : 0;
            ValueRecord record = {0, unit.frame_clock};
            Held(unit.handle, TVKD_IOCTL_SYNC_FRAME_CLOCK, &record, sizeof record);
        }
    }
    Held(first.handle, TVKD_IOCTL_GET_CONFIG, &configuration, sizeof configuration);
}

// Settles on the first path that opens: if that unit cannot be attached, no other is tried. On
// that failure the handle stays open for FailConstruction to close.
bool AsioDriver::OpenMasterUnit() {
    for (AsioUnit& unit : units) {
        unit.handle = mme::device_io::OpenA(unit.path.path);
        if (unit.handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        master.store(&unit, std::memory_order_relaxed);
        ValueRecord rate = {0, 0};
        // A unit that does not answer is taken to run at 44100 Hz with 2-byte samples, so these
        // two requests cannot fail the construction.
        sample_rate = Held(unit.handle, TVKD_IOCTL_GET_SAMPLE_RATE, &rate, sizeof rate) ? rate.value : 44100;
        ValueRecord bytes = {0, 0};
        sample_bytes = Held(unit.handle, TVKD_IOCTL_GET_SAMPLE_BYTES, &bytes, sizeof bytes) ? bytes.value : 2;
        inputs_per_unit = outputs_per_unit = kChannelsPerUnit;
        // The master's record also carries the reset event, marked by the 1 in front of it.
        unit.attach = {0, 1, HandleWord(worker.reset_event), 0, HandleWord(worker.unit_events[unit.path.index]), 0};
        if (Held(unit.handle, TVKD_IOCTL_ASIO_ATTACH, &unit.attach, sizeof unit.attach)) {
            unit_count = 1;
            return true;
        }
        Held(unit.handle, TVKD_IOCTL_ASIO_DETACH, &unit.attach, sizeof unit.attach);
        ClearAttach(unit.attach);
        master.store(nullptr, std::memory_order_relaxed);
        return false;
    }
    return false;
}

// Detaches the units before stopping the worker, so the kernel lets go of the events first. The
// destructor still runs later and calls EndWorkerThread and CloseWorkerEvents on the same worker,
// so both must accept one that is already stopped.
void AsioDriver::FailConstruction() {
    for (AsioUnit& unit : units) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            Held(unit.handle, TVKD_IOCTL_ASIO_DETACH, &unit.attach, sizeof unit.attach);
            ClearAttach(unit.attach);
            mme::CloseHeldHandle(unit.handle);
        }
    }
    StopWorker(worker);
    master.store(nullptr, std::memory_order_relaxed);
    unit_count = 0;
    for (int32_t& p : present) {
        p = 0;
    }
    CopyText(error_text, kNoDeviceText, kErrorTextBytes);
}

AsioDriver::~AsioDriver() {
    // No switch in flight and no map request left before the units go; the
    // worker ends before the units' devices close, and its events close only
    // after the kernel let go of them.
    if (running.load(std::memory_order_relaxed)) {
        stop();
    }
    if (unit_count > 0) {
        disposeBuffers();
    }
    EndWorkerThread(worker);
    for (AsioUnit& unit : units) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            Held(unit.handle, TVKD_IOCTL_ASIO_DETACH, &unit.attach, sizeof unit.attach);
            ClearAttach(unit.attach);
            mme::CloseHeldHandle(unit.handle);
        }
    }
    master.store(nullptr, std::memory_order_relaxed);
    unit_count = 0;
    CloseWorkerEvents(worker);
    for (int32_t& p : present) {
        p = 0;
    }
    // Picks up blocks that disposeBuffers did not reach, since it skips units that are not
    // present. Memory it did free is null by now, so nothing is freed twice.
    for (AsioUnit& unit : units) {
        ReleaseMap(unit);
        if (unit.memory != nullptr) {
            GlobalUnlock(unit.memory);
            calls_.global_free(unit.memory);
            unit.memory = nullptr;
            unit.memory_pointer = nullptr;
        }
    }
    DeleteCriticalSection(&release_lock);
    DeleteCriticalSection(&switch_lock);
    DeleteCriticalSection(&lock);
    CountDriver(-1);
}

// ---- IUnknown -----------------------------------------------------------------

HRESULT AsioDriver::Inner::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // ASIO hosts ask for the driver interface with the class id in place of an interface id.
    if (IsEqualGUID(iid, kDriverClassId)) {
        *out = static_cast<AsioInterface*>(driver_);
    } else if (IsEqualGUID(iid, IID_IUnknown)) {
        *out = static_cast<IUnknown*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The reference is taken through the returned pointer: the driver interface counts on the
    // outer object, the inner IUnknown on the driver itself, as COM aggregation requires.
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
}

ULONG AsioDriver::Inner::AddRef() {
    const LONG count = InterlockedIncrement(&driver_->references_);
    return static_cast<ULONG>(count > 0 ? count : 1);
}

ULONG AsioDriver::Inner::Release() {
    const LONG count = InterlockedDecrement(&driver_->references_);
    if (count == 0) {
        // The inner object is a member of the driver and goes with it, so nothing of either may be
        // touched after this line.
        delete driver_;
        return 0;
    }
    return static_cast<ULONG>(count > 0 ? count : 1);
}

// These three go to the outer object, which is the inner one when the driver is not aggregated.
HRESULT AsioDriver::QueryInterface(REFIID iid, void** out) { return outer_->QueryInterface(iid, out); }
ULONG AsioDriver::AddRef() { return outer_->AddRef(); }
ULONG AsioDriver::Release() { return outer_->Release(); }

// ---- The interface --------------------------------------------------------------

long AsioDriver::init(void*) { return unit_count > 0 ? kTrue : kFalse; }

void AsioDriver::getDriverName(char* name) {
    if (name != nullptr) {
        CopyText(name, kDriverName, kDriverNameBytes);
    }
}

long AsioDriver::getDriverVersion() { return 1; }

void AsioDriver::getErrorMessage(char* text) {
    if (text != nullptr) {
        CopyText(text, error_text, kErrorTextBytes);
    }
}

long AsioDriver::getChannels(long* inputs, long* outputs) {
    if (inputs == nullptr || outputs == nullptr) {
        return kInvalidParameter;
    }
    *inputs = inputs_per_unit * unit_count;
    *outputs = outputs_per_unit * unit_count;
    // The counts are written even without a unit, as zeros, before the failure is returned.
    return unit_count > 0 ? kOk : kNotPresent;
}

bool AsioDriver::Sizes(BufferSizes& sizes) {
    AsioUnit* unit = master.load(std::memory_order_relaxed);
    SizesRecord record = {};
    if (unit == nullptr || !Held(unit->handle, TVKD_IOCTL_ASIO_GET_BUFFER_SIZES, &record, sizeof record)) {
        // Zeroed sizes let getLatencies carry on without testing the result.
        sizes = {0, 0, 0, 0};
        return false;
    }
    sizes = ScaledBufferSizes(record.minimum, record.maximum, unit_count);
    return true;
}

long AsioDriver::getLatencies(long* input, long* output) {
    if (input == nullptr || output == nullptr) {
        return kInvalidParameter;
    }
    if (unit_count == 0) {
        return kNotPresent;
    }
    AsioUnit* unit = master.load(std::memory_order_relaxed);
    LatenciesRecord kernel = {};
    if (unit == nullptr || !Held(unit->handle, TVKD_IOCTL_ASIO_GET_LATENCIES, &kernel, sizeof kernel)) {
        // Missing kernel figures count as 0 and the call still succeeds; before createBuffers the
        // buffer size passed on below is 0 as well.
        kernel.input = kernel.output = 0;
    }
    BufferSizes sizes;
    Sizes(sizes);
    const Latencies sums =
        LatencySums(buffer_size.load(std::memory_order_relaxed), sizes.preferred, kernel.input, kernel.output);
    *input = sums.input;
    *output = sums.output;
    return kOk;
}

long AsioDriver::getBufferSize(long* minimum, long* maximum, long* preferred, long* granularity) {
    if (minimum == nullptr || maximum == nullptr || preferred == nullptr || granularity == nullptr) {
        return kInvalidParameter;
    }
    BufferSizes sizes;
    if (unit_count == 0 || !Sizes(sizes)) {
        return kNotPresent;
    }
    *minimum = sizes.minimum;
    *maximum = sizes.maximum;
    *preferred = sizes.preferred;
    *granularity = sizes.granularity;
    return kOk;
}

long AsioDriver::canSampleRate(double rate) {
    if (unit_count == 0) {
        return kNotPresent;
    }
    // The rate read at construction is the one on offer, with a tolerance of 0.1 Hz: at 44100,
    // 44100.05 is accepted and 44101 gives kNoClock.
    return rate > sample_rate - 0.1 && rate < sample_rate + 0.1 ? kOk : kNoClock;
}

long AsioDriver::getSampleRate(double* rate) {
    if (rate == nullptr) {
        return kInvalidParameter;
    }
    if (unit_count == 0) {
        return kNotPresent;
    }
    *rate = sample_rate;
    return kOk;
}

// Changes nothing; it accepts the rate already in use and refuses others.
long AsioDriver::setSampleRate(double rate) { return canSampleRate(rate); }

long AsioDriver::getClockSources(ClockSource* clocks, long* count) {
    // The incoming count is the room in clocks. With 0 the array may be null, and the caller just
    // learns that there is one source.
    if (count == nullptr || (*count >= 1 && clocks == nullptr)) {
        return kInvalidParameter;
    }
    if (*count >= 1) {
        clocks[0] = ClockSource{0, 0, 0, kTrue, {}};
        CopyText(clocks[0].name, "Internal", sizeof clocks[0].name);
    }
    *count = 1;
    return kOk;
}

long AsioDriver::setClockSource(long reference) { return reference == 0 ? kOk : kInvalidParameter; }

long AsioDriver::getSamplePosition(Samples* position, TimeStamp* time) {
    if (position == nullptr || time == nullptr) {
        return kInvalidParameter;
    }
    if (unit_count == 0) {
        return kNotPresent;
    }
    // Both values are copied under the lock so that they belong to the same switch.
    EnterCriticalSection(&lock);
    const uint64_t frames = published_position;
    // Milliseconds become nanoseconds, widened first because the product soon outgrows 32 bits:
    // 5000 ms is 5000000000 ns, split below into high 1 and low 705032704.
    const uint64_t ns = static_cast<uint64_t>(published_time) * 1000000u;
    LeaveCriticalSection(&lock);
    position->high = static_cast<uint32_t>(frames >> 32);
    position->low = static_cast<uint32_t>(frames);
    time->high = static_cast<uint32_t>(ns >> 32);
    time->low = static_cast<uint32_t>(ns);
    return kOk;
}

long AsioDriver::getChannelInfo(ChannelInfo* info) {
    if (info == nullptr) {
        return kInvalidParameter;
    }
    if (unit_count == 0) {
        return kNotPresent;
    }
    if (info->channel < 0 || info->channel >= kChannelsPerUnit * unit_count) {
        return kInvalidParameter;
    }
    const ChannelPlace place = FindChannel(present, info->channel);
    if (place.unit < 0) {
        return kInvalidParameter;
    }
    info->is_active = kTrue;
    info->channel_group = 0;
    // Samples of 3 bytes are reported as 32-bit too; other sizes than 3 and 4 count as 16-bit.
    info->type = sample_bytes == 3 || sample_bytes == 4 ? kSampleInt32Lsb : kSampleInt16Lsb;
    ChannelName(info->name, info->is_input != 0, place);
    return kOk;
}

// ---- Buffers --------------------------------------------------------------------

long AsioDriver::createBuffers(BufferInfo* infos, long count, long size, Callbacks* host_callbacks) {
    // Checks the request, drops earlier buffers, then gives each present unit a block of its own
    // that is shared with the kernel. The host's buffers are pointers into these blocks. On
    // failure nothing stays shared.
    if (unit_count == 0) {
        return kNotPresent;
    }
    BufferSizes sizes;
    const bool sized = Sizes(sizes);
    const int32_t checked = CheckBufferRequest(infos, count, host_callbacks, unit_count, sizes, size);
    // Bad parameters are reported ahead of sizes that could not be read, which end in kNoMemory
    // like a size that is refused.
    if (checked == kInvalidParameter) {
        return checked;
    }
    if (!sized || checked != kOk) {
        return kNoMemory;
    }
    // Buffers shared before go first, once the stream stopped.
    if (running.load(std::memory_order_relaxed)) {
        stop();
    }
    if (buffer_size.load(std::memory_order_relaxed) != 0) {
        disposeBuffers();
    }
    half_bytes = size * sample_bytes;
    const uint32_t block_bytes = SharedBlockBytes(static_cast<uint32_t>(half_bytes));
    for (int i = 0; i < kMaxUnits; ++i) {
        if (!present[i]) {
            continue;
        }
        AsioUnit& unit = units[i];
        HGLOBAL memory = calls_.global_alloc(GMEM_MOVEABLE | GMEM_ZEROINIT, block_bytes);
        void* pointer = memory != nullptr ? GlobalLock(memory) : nullptr;
        bool shared = false;
        if (pointer != nullptr) {
            const uintptr_t base = AlignedBase(reinterpret_cast<uintptr_t>(pointer));
            // The block is used from its aligned base on, so the bytes skipped before it come off
            // the length; 16 skipped bytes leave GlobalSize - 16.
            const DWORD length =
                static_cast<DWORD>(GlobalSize(memory) - (base - reinterpret_cast<uintptr_t>(pointer)));
            ZeroMemory(&unit.map, sizeof unit.map);
            unit.map.hEvent = calls_.create_event(nullptr, TRUE, FALSE, nullptr);
            if (unit.map.hEvent != nullptr) {
                // The record and the OVERLAPPED live in the unit, not on the stack, because the
                // request can stay pending long after this method returns.
                unit.map_record = {0, size};
                DWORD returned = 0;
                shared = mme::device_io::Control(unit.handle, TVKD_IOCTL_ASIO_MAP_BUFFER, &unit.map_record,
                                                 sizeof unit.map_record, reinterpret_cast<void*>(base), length,
                                                 &returned, &unit.map) != FALSE;
                if (!shared) {
                    const DWORD error = GetLastError();
                    // ERROR_IO_PENDING is success here: the kernel holds the block until
                    // ReleaseMap ends the request.
                    shared = error == ERROR_IO_PENDING || error == 0;
                }
                if (!shared) {
                    calls_.close_handle(unit.map.hEvent);
                    // A null event means that no map request is open, which is what ReleaseMap
                    // tests.
                    unit.map.hEvent = nullptr;
                }
            }
        }
        // This unit's memory is not yet recorded in the unit, so it is freed here; disposeBuffers
        // then undoes the units shared before it.
        if (!shared) {
            if (pointer != nullptr) {
                GlobalUnlock(memory);
            }
            if (memory != nullptr) {
                calls_.global_free(memory);
            }
            disposeBuffers();
            return kNoMemory;
        }
        unit.memory = memory;
        unit.memory_pointer = pointer;
    }
    for (long i = 0; i < count; ++i) {
        BufferInfo& info = infos[i];
        const ChannelPlace place = FindChannel(present, info.channel_number);
        const auto base =
            reinterpret_cast<uint8_t*>(AlignedBase(reinterpret_cast<uintptr_t>(units[place.unit].memory_pointer)));
        for (int half = 0; half < 2; ++half) {
            info.buffers[half] = base + BufferOffset(info.is_input != 0, place.k, half, half_bytes);
        }
    }
    // The pointer itself is kept, so the host's structure must stay alive until disposeBuffers has
    // returned.
    callbacks.store(host_callbacks, std::memory_order_relaxed);
    // A non-zero size is the mark that buffers exist; start and the next createBuffers go by it.
    buffer_size.store(size, std::memory_order_relaxed);
    return kOk;
}

// The host side and UnitLost can both come here. The lock lets one of them end the request, and
// the other then finds the event null and does nothing.
void AsioDriver::ReleaseMap(AsioUnit& unit) {
    EnterCriticalSection(&release_lock);
    if (unit.map.hEvent != nullptr) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            Held(unit.handle, TVKD_IOCTL_ASIO_RELEASE_BUFFER, nullptr, 0);
            // The kernel may use the block until the map request completes, so the wait must come
            // before any caller frees the memory.
            WaitForSingleObject(unit.map.hEvent, INFINITE);
        }
        calls_.close_handle(unit.map.hEvent);
        unit.map.hEvent = nullptr;
    }
    LeaveCriticalSection(&release_lock);
}

long AsioDriver::disposeBuffers() {
    if (unit_count == 0) {
        return kNotPresent;
    }
    if (running.load(std::memory_order_relaxed)) {
        stop();
    }
    for (int i = 0; i < kMaxUnits; ++i) {
        AsioUnit& unit = units[i];
        if (!present[i] || unit.memory == nullptr) {
            continue;
        }
        // The order matters: the kernel gives up the block first, then it is unlocked and freed.
        ReleaseMap(unit);
        GlobalUnlock(unit.memory);
        calls_.global_free(unit.memory);
        unit.memory = nullptr;
        unit.memory_pointer = nullptr;
    }
    callbacks.store(nullptr, std::memory_order_relaxed);
    buffer_size.store(0, std::memory_order_relaxed);
    // A worker step may have read the callbacks before they were cleared. Waiting for it means the
    // host can discard them once this returns.
    SettleWorker();
    return kOk;
}

// ---- Running ----------------------------------------------------------------------

void AsioDriver::ZeroBlock(AsioUnit& unit) {
    if (unit.memory_pointer == nullptr) {
        return;
    }
    const auto start = reinterpret_cast<uintptr_t>(unit.memory_pointer);
    const uintptr_t base = AlignedBase(start);
    // Clears the same range that createBuffers shared, from the aligned base to the end of the
    // block.
    ZeroMemory(reinterpret_cast<void*>(base), GlobalSize(unit.memory) - (base - start));
}

long AsioDriver::start() {
    if (unit_count == 0) {
        return kNotPresent;
    }
    if (buffer_size.load(std::memory_order_relaxed) == 0) {
        return kInvalidMode;
    }
    if (running.load(std::memory_order_relaxed)) {
        stop();
    }
    // The blocks start silent, before the host fills half 0.
    for (AsioUnit& unit : units) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            ZeroBlock(unit);
        }
    }
    sample_position = 0;
    half_flag.store(0, std::memory_order_relaxed);
    switch_time = mme::device_io::NowMs();
    // The first step runs on the caller's thread. The worker cannot run one beside it, since
    // OnBufferEvent does nothing while running is 0.
    BufferSwitchStep(*this);
    // Set before the kernel starts, or the first buffer event could arrive early and be ignored.
    running.store(1, std::memory_order_relaxed);
    bool ok = true;
    for (AsioUnit& unit : units) {
        if (unit.handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        StartRecord record = {0, 0, 0, 0};
        if (!Held(unit.handle, TVKD_IOCTL_ASIO_START, &record, sizeof record)) {
            ok = false;
            break;
        }
    }
    AsioUnit* first = master.load(std::memory_order_relaxed);
    if (ok && first != nullptr) {
        // The units are started first without an event. The master then gets a second request with
        // the switch event, so that switches are signalled once the units have been started.
        StartRecord record = {0, HandleWord(worker.switch_event), 0, 1};
        ok = Held(first->handle, TVKD_IOCTL_ASIO_START, &record, sizeof record) != FALSE;
    }
    if (ok && first != nullptr) {
        return kOk;
    }
    // Some units may have started before the failure, so the stop goes to all that are open.
    SendStops();
    stop();
    return kNotPresent;
}

void AsioDriver::SendStops() {
    for (AsioUnit& unit : units) {
        if (unit.handle != INVALID_HANDLE_VALUE) {
            StopRecord record = {0, 0, 0};
            Held(unit.handle, TVKD_IOCTL_ASIO_STOP, &record, sizeof record);
        }
    }
    if (AsioUnit* first = master.load(std::memory_order_relaxed)) {
        StopRecord record = {0, 1, 0};
        Held(first->handle, TVKD_IOCTL_ASIO_STOP, &record, sizeof record);
    }
}

// Windows can reuse the id of an ended thread, so the id counts only while a thread handle is
// held.
bool AsioDriver::OnWorkerThread() const { return GetCurrentThreadId() == worker.thread_id && worker.thread; }

// Entering and leaving the lock waits for a step in progress. On the worker's own thread, as when
// the host calls stop from a callback, there is no other step to wait for.
void AsioDriver::SettleWorker() {
    if (!OnWorkerThread()) {
        EnterCriticalSection(&switch_lock);
        LeaveCriticalSection(&switch_lock);
    }
}

long AsioDriver::stop() {
    // Clearing running first makes later buffer events do nothing; after the wait no switch is in
    // flight, and the kernel can be told to stop.
    running.store(0, std::memory_order_relaxed);
    SettleWorker();
    if (unit_count > 0) {
        SendStops();
    }
    return kOk;
}

long AsioDriver::controlPanel() {
    mme::StartSettingsProgram(kForm.settings_program, 0, true);
    return kOk;
}

long AsioDriver::future(long, void*) { return kNotPresent; }

long AsioDriver::outputReady() { return kOk; }

// ---- The worker's steps ------------------------------------------------------------

void AsioDriver::OnBufferEvent() {
    EnterCriticalSection(&switch_lock);
    if (running.load(std::memory_order_relaxed)) {
        const int32_t h = half_flag.load(std::memory_order_relaxed);
        const DWORD t = mme::device_io::NowMs();
        AsioUnit* unit = master.load(std::memory_order_relaxed);
        PositionRecord record = {0, t, 0, 0};
        if (unit != nullptr && unit->handle != INVALID_HANDLE_VALUE &&
            Held(unit->handle, TVKD_IOCTL_ASIO_GET_POSITION, &record, sizeof record)) {
            switch_time = record.switch_time;
            // The step runs only if the kernel's half differs from half_flag, so a repeated event
            // for the same half causes no second switch. With half_flag 0, a reported half of 1
            // leads to a step and 0 does not.
            if (h != (record.half != 0 ? 1 : 0)) {
                BufferSwitchStep(*this);
            }
        }
    }
    LeaveCriticalSection(&switch_lock);
}

void AsioDriver::OnResetRequest() {
    EnterCriticalSection(&switch_lock);
    Callbacks* host = callbacks.load(std::memory_order_relaxed);
    // The host is asked whether it knows the reset request before it is sent. Without buffers
    // there are no callbacks, and the request is dropped.
    if (host != nullptr && host->asio_message != nullptr &&
        host->asio_message(kSelectorSupported, kResetRequest, nullptr, nullptr) != 0) {
        host->asio_message(kResetRequest, 0, nullptr, nullptr);
    }
    LeaveCriticalSection(&switch_lock);
}

// Ends the unit's share and attachment but keeps its memory, handle and place in unit_count, so
// the pointers given to the host remain valid until disposeBuffers.
void AsioDriver::UnitLost(int k) {
    AsioUnit& unit = units[k];
    ReleaseMap(unit);
    Held(unit.handle, TVKD_IOCTL_ASIO_DETACH, &unit.attach, sizeof unit.attach);
    ClearAttach(unit.attach);
    if (master.load(std::memory_order_relaxed) == &unit) {
        for (int i = 0; i < kMaxUnits; ++i) {
            // A unit lost before is detached: it has no unit event token.
            if (i != k && units[i].handle != INVALID_HANDLE_VALUE && units[i].attach.unit_token != 0) {
                // Position, size and stop requests go to the new master from here on. If no other
                // attached unit is left, the master stays as it was.
                master.store(&units[i], std::memory_order_relaxed);
                break;
            }
        }
    }
}

}  // namespace asio
