// The MIDI paths' cost on the simulated kernel with its checks off.
//
// BM_MidiInDelivery: one MIDI-in completion's 8 packets delivered to the 4
// running listeners of a unit, at DISPATCH_LEVEL under the transport's lock,
// each packet stored and each listener's event set (the rings are emptied as
// they fill, within the time).
//
// BM_MidiOutLong: one TVKD_IOCTL_MIDI_OUT_LONG of a 1,024-byte system-exclusive
// message from a kernel-mode sender through ControlDispatch into the ring (its
// IRP built and completed each time; the ring emptied after each). Counter:
// the time per byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/midi_transport.h"
#include "windows/kernel/spin_lock.h"
#include "windows/kernel/tools/sim_session.h"
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/sim/nt/low_memory.h"

namespace {

constexpr int kListeners = 4;
constexpr ULONG kSysexBytes = 1024;

class MidiRig {
  public:
    MidiRig() : session_(1) {
        std::vector<std::string> out;
        session_.run("plug", out);
        device_ = session_.device(1);
        if (!device_) return;
        winsim::Process process = session_.kernel().process(1);
        for (int i = 0; i < kListeners; ++i) {
            events_[i] = process.create_event(false);
            LONG id = 0;
            if (!NT_SUCCESS(
                    OpenMidiInClient(&device_->MidiIn, process.reference_event(events_[i]), nullptr, &id)) ||
                !NT_SUCCESS(SetMidiInRunning(&device_->MidiIn, id, 1))) {
                return;
            }
            ids_[i] = id;
        }
        ready_ = true;
    }
    ~MidiRig() {
        session_.kernel().set_checks(true);
        for (LONG id : ids_) {
            if (id) CloseMidiInClient(&device_->MidiIn, id);
        }
        session_.kernel().process(1).exit();
        session_.finish();
    }
    bool ready() const { return ready_; }
    DeviceContext* device() { return device_; }
    tvkd_sim::Session& session() { return session_; }

  private:
    tvkd_sim::Session session_;
    DeviceContext* device_ = nullptr;
    HANDLE events_[kListeners] = {};
    LONG ids_[kListeners] = {};
    bool ready_ = false;
};

void BM_MidiInDelivery(benchmark::State& state) {
    MidiRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the unit or its listeners did not open");
        return;
    }
    MidiInTransport* in = &rig.device()->MidiIn;
    rig.session().kernel().set_checks(false);
    const ULONG packets[8] = {0x643C9009, 0x003C8008, 0x7F07B00B, 0x0000F80F,
                              0x403E9009, 0x003E8008, 0x0001C00C, 0x0040E00E};
    int round = 0;
    for (auto _ : state) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        {
            SpinLockGuard lock(in->Lock());
            for (ULONG packet : packets) DeliverMidiIn(&in->Port, packet);
            if (++round == 200) {
                round = 0;
                for (MidiInClient* client = in->Port.First; client; client = client->Next) {
                    client->Read = client->Write;
                }
            }
        }
        KeLowerIrql(irql);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_MidiInDelivery);

void BM_MidiOutLong(benchmark::State& state) {
    MidiRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the unit did not open");
        return;
    }
    DeviceContext* device = rig.device();
    PDEVICE_OBJECT control = device->ControlDevice.Device;
    // A kernel-mode sender's memory lies below 4 GiB: its address is a flat 32-bit one.
    winsim::LowMemory sysex(kSysexBytes);
    std::memset(sysex.data(), 0x21, kSysexBytes);
    sysex.data()[0] = 0xF0;
    sysex.data()[kSysexBytes - 1] = 0xF7;
    auto request = [&] {
        LONG record[6] = {0, 0, 0, 0, static_cast<LONG>(sysex.address()), static_cast<LONG>(kSysexBytes)};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(TVKD_IOCTL_MIDI_OUT_LONG, control, record, sizeof record,
                                                 record, sizeof record, FALSE, &event, &iosb);
        IoCallDriver(control, irp);
        EmptyMidiOutRing(&device->MidiOut);
        return iosb.Status == STATUS_SUCCESS && record[3] == 0;
    };
    // The first requests fill the pipe: its transfers stay with the bus (the
    // clock stands), so the timed ones only parse into the ring.
    bool taken = request() && request();
    rig.session().kernel().set_checks(false);
    for (auto _ : state) {
        taken &= request();
    }
    if (!taken) state.SkipWithError("a request did not take every byte");
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSysexBytes,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MidiOutLong);

}  // namespace

BENCHMARK_MAIN();
