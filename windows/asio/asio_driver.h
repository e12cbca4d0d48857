// The object an ASIO host creates: the driver interface over up to four
// units run as one device, each sharing one block of sample memory with the
// kernel, and the worker that turns the kernel's events into buffer switches.
#pragma once

#include <windows.h>

#include <atomic>
#include <stdint.h>

#include "windows/asio/asio_calls.h"
#include "windows/asio/asio_interface.h"
#include "windows/asio/asio_rules.h"
#include "windows/asio/asio_worker.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/mme/unit_path.h"

namespace asio {

// What differs between the two generations' builds.
struct DriverForm {
    const char* device_name;
    mme::SettingsProgram settings_program;
};
const DriverForm& BuiltForm();

struct AsioUnit {
    mme::UnitPathA path;
    HANDLE handle;  // INVALID_HANDLE_VALUE when closed
    HGLOBAL memory;
    void* memory_pointer;
    OVERLAPPED map;  // its event: the pending map request's, null when none
    AttachRecord attach;
    int32_t frame_clock;
    MapRecord map_record;
};

class AsioDriver final : public AsioInterface {
  public:
    // Always yields an object; without units its unit count is 0 and the
    // error text says why. `outer` null: the object's own unknown.
    AsioDriver(IUnknown* outer, const AsioCalls& calls);
    ~AsioDriver();

    // The object's own unknown, which an aggregating outer holds.
    IUnknown* inner() { return &inner_; }

    // IUnknown, to the outer unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    long init(void* system_handle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* text) override;
    long start() override;
    long stop() override;
    long getChannels(long* inputs, long* outputs) override;
    long getLatencies(long* input, long* output) override;
    long getBufferSize(long* minimum, long* maximum, long* preferred, long* granularity) override;
    long canSampleRate(double rate) override;
    long getSampleRate(double* rate) override;
    long setSampleRate(double rate) override;
    long getClockSources(ClockSource* clocks, long* count) override;
    long setClockSource(long reference) override;
    long getSamplePosition(Samples* position, TimeStamp* time) override;
    long getChannelInfo(ChannelInfo* info) override;
    long createBuffers(BufferInfo* infos, long count, long size, Callbacks* callbacks) override;
    long disposeBuffers() override;
    long controlPanel() override;
    long future(long selector, void* argument) override;
    long outputReady() override;

    // The worker's steps.
    void OnBufferEvent();
    void OnResetRequest();
    void UnitLost(int k);
    friend void BufferSwitchStep(AsioDriver& driver);

  private:
    class Inner final : public IUnknown {
      public:
        explicit Inner(AsioDriver* driver) : driver_(driver) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;

      private:
        AsioDriver* driver_;
    };

    bool OpenMasterUnit();
    void FailConstruction();
    // The kernel's sizes from the master scaled for the running units;
    // false when the request failed.
    bool Sizes(BufferSizes& sizes);
    // Releases the unit's pending map request and waits until it ended;
    // whoever finds the request does it, under the release lock.
    void ReleaseMap(AsioUnit& unit);
    void ZeroBlock(AsioUnit& unit);
    bool OnWorkerThread() const;
    // Waits until no buffer switch or message of the worker is in flight.
    void SettleWorker();
    void SendStops();

    Inner inner_;
    IUnknown* outer_;
    volatile LONG references_ = 0;
    const AsioCalls& calls_;

  public:
    AsioWorker worker;
    int32_t present[kMaxUnits];
    AsioUnit units[kMaxUnits];
    std::atomic<AsioUnit*> master;
    int32_t unit_count;
    int32_t inputs_per_unit;
    int32_t outputs_per_unit;
    int32_t sample_bytes;
    int32_t half_bytes;
    int32_t sample_rate;
    char error_text[kErrorTextBytes];
    CRITICAL_SECTION lock;  // the published position and time
    std::atomic<int32_t> running;
    std::atomic<Callbacks*> callbacks;
    std::atomic<int32_t> buffer_size;
    uint64_t sample_position;
    std::atomic<int32_t> half_flag;
    uint64_t published_position;
    DWORD switch_time;
    DWORD published_time;
    DriverConfigRequest configuration;
    // Held by the worker around a buffer switch or message, taken and dropped
    // by stop and disposeBuffers so that none is in flight when they return.
    CRITICAL_SECTION switch_lock;
    // Held around a unit's release of its map request.
    CRITICAL_SECTION release_lock;
};

// The creation function of the class factory.
AsioDriver* CreateDriver(IUnknown* outer);

// The module's count of live COM objects, by +1 or -1.
void CountDriver(int change);

}  // namespace asio
