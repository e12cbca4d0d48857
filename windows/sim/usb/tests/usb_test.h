// A client driver for the bus's own tests: its function device sits on the
// unit's PDO and passes Plug and Play requests down; the tests send URBs to
// the PDO as a driver does, synchronously or as transfers of their own.
#pragma once

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "windows/sim/nt/tests/driver.h"
#include "windows/sim/usb/bus.h"
#include "windows/sim/usb/default_unit.h"

namespace winsim::test {

// The default unit's endpoints.
constexpr UCHAR kPlayback = 0x01, kCapture = 0x82, kMidiOut = 0x03, kMidiIn = 0x84;
constexpr ULONG kStride = 312;  // bytes of a capture packet's room

// A transfer the test sends and frees: its IRP, URB and data, and what its
// completion routine saw.
struct Transfer {
    explicit Transfer(size_t urb_size = sizeof(URB) + 256 * sizeof(USBD_ISO_PACKET_DESCRIPTOR),
                      size_t bytes = 4096)
        : urb_memory((urb_size + 7) / 8), data(bytes) {}
    ~Transfer() {
        if (irp) IoFreeIrp(irp);
    }
    PURB urb() { return reinterpret_cast<PURB>(urb_memory.data()); }
    struct _URB_ISOCH_TRANSFER& iso() {
        return urb()->UrbIsochronousTransfer;
    }
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk() {
        return urb()->UrbBulkOrInterruptTransfer;
    }

    std::vector<uint64_t> urb_memory;
    std::vector<uint8_t> data;
    PIRP irp = nullptr;
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = 0;
    std::thread::id thread;
    int64_t time = -1;  // interrupt time of the completion
};

inline NTSTATUS NTAPI transfer_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    t->status = irp->IoStatus.Status;
    t->irql = KeGetCurrentIrql();
    t->thread = std::this_thread::get_id();
    t->time = static_cast<int64_t>(KeQueryInterruptTime());
    t->done = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UsbTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        install_function_driver(routines);
    }

    // Units still plugged are unplugged before the end checks.
    void TearDown() override {
        for (UsbUnit unit : bus().units()) {
            if (unit.plugged()) unit.unplug();
        }
        DriverTest::TearDown();
    }

    UsbBus& bus() { return UsbBus::of(kernel); }
    UsbUnit plug(UsbUnitOptions options = {}) { return bus().plug(driver, std::move(options)); }

    // A request to the PDO as a driver sends it synchronously: built, sent,
    // and waited for when pending.
    static NTSTATUS send_sync(PDEVICE_OBJECT pdo, PVOID argument1, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
                              PVOID argument2 = nullptr, ULONG_PTR* information = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Others.Argument1 = argument1;
        next->Parameters.Others.Argument2 = argument2;
        NTSTATUS status = IoCallDriver(pdo, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information) *information = iosb.Information;
        return status;
    }

    // A transfer on an IRP of the test's own.
    static NTSTATUS send(PDEVICE_OBJECT pdo, Transfer& t) {
        if (!t.irp)
            t.irp = IoAllocateIrp(pdo->StackSize, FALSE);
        else
            IoReuseIrp(t.irp, STATUS_SUCCESS);
        t.done = false;
        t.status = STATUS_PENDING;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.urb();
        IoSetCompletionRoutine(t.irp, transfer_done, &t, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, t.irp);
    }

    // An isochronous URB: capture packets of kStride bytes, or playback packets
    // of the given byte counts.
    static void iso(Transfer& t, USBD_PIPE_HANDLE pipe, bool in, ULONG packets,
                    const std::vector<ULONG>& out_lengths = {}, ULONG flags = USBD_START_ISO_TRANSFER_ASAP) {
        std::fill(t.urb_memory.begin(), t.urb_memory.end(), 0);
        auto& r = t.iso();
        r.Hdr.Length = static_cast<USHORT>(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) +
                                           packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
        r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        r.PipeHandle = pipe;
        r.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        r.NumberOfPackets = packets;
        r.TransferBuffer = t.data.data();
        ULONG offset = 0;
        PUSBD_ISO_PACKET_DESCRIPTOR descriptors = r.IsoPacket;
        for (ULONG i = 0; i < packets; i++) {
            descriptors[i].Offset = offset;
            offset += in ? kStride : out_lengths.at(i);
        }
        r.TransferBufferLength = offset;
    }

    static void bulk(Transfer& t, USBD_PIPE_HANDLE pipe, bool in, ULONG length, ULONG flags = 0) {
        std::fill(t.urb_memory.begin(), t.urb_memory.end(), 0);
        auto& r = t.bulk();
        r.Hdr.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        r.PipeHandle = pipe;
        r.TransferFlags = flags | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        r.TransferBufferLength = length;
        r.TransferBuffer = t.data.data();
    }

    // Reads a descriptor as a driver does; gives the bytes the unit sent.
    static std::vector<uint8_t> read_descriptor(PDEVICE_OBJECT pdo, UCHAR type, ULONG length,
                                                NTSTATUS* status = nullptr) {
        URB urb{};
        std::vector<uint8_t> buffer(length);
        auto& r = urb.UrbControlDescriptorRequest;
        r.Hdr.Length = sizeof(r);
        r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        r.DescriptorType = type;
        r.TransferBufferLength = length;
        r.TransferBuffer = buffer.data();
        NTSTATUS result = send_sync(pdo, &urb);
        if (status) *status = result;
        buffer.resize(NT_SUCCESS(result) ? r.TransferBufferLength : 0);
        return buffer;
    }

    // Selects the unit's configuration from its own descriptor; gives the
    // status. The configuration's handle is kept.
    NTSTATUS select_configuration(PDEVICE_OBJECT pdo, std::vector<uint8_t> descriptor = {}) {
        if (descriptor.empty())
            descriptor.assign(std::begin(kDefaultUnitConfigurationDescriptor),
                              std::end(kDefaultUnitConfigurationDescriptor));
        configuration_copy = std::move(descriptor);
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_copy.data()), &size);
        if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = send_sync(pdo, urb);
        configuration_handle = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
        return status;
    }

    // Selects an alternate setting; gives the status and the handles of its pipes.
    NTSTATUS select_interface(PDEVICE_OBJECT pdo, UCHAR number, UCHAR alternate,
                              std::vector<USBD_PIPE_HANDLE>* handles = nullptr, ULONG endpoints = 2) {
        std::vector<uint64_t> memory(64);
        auto urb = reinterpret_cast<PURB>(memory.data());
        auto& r = urb->UrbSelectInterface;
        r.Hdr.Length = static_cast<USHORT>(offsetof(struct _URB_SELECT_INTERFACE, Interface) +
                                           GET_USBD_INTERFACE_SIZE(endpoints));
        r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
        r.ConfigurationHandle = configuration_handle;
        r.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
        r.Interface.InterfaceNumber = number;
        r.Interface.AlternateSetting = alternate;
        PUSBD_PIPE_INFORMATION pipes = r.Interface.Pipes;
        for (ULONG i = 0; i < endpoints; i++) pipes[i].MaximumTransferSize = 4096;
        NTSTATUS status = send_sync(pdo, urb);
        if (handles) {
            handles->clear();
            for (ULONG i = 0; NT_SUCCESS(status) && i < r.Interface.NumberOfPipes; i++)
                handles->push_back(pipes[i].PipeHandle);
        }
        return status;
    }

    // The default unit configured, both audio interfaces streaming.
    UsbUnit configured_unit(UsbUnitOptions options = {}) {
        UsbUnit unit = plug(std::move(options));
        EXPECT_EQ(select_configuration(unit.pdo()), STATUS_SUCCESS);
        EXPECT_EQ(select_interface(unit.pdo(), 1, 1, nullptr, 1), STATUS_SUCCESS);
        EXPECT_EQ(select_interface(unit.pdo(), 2, 1, nullptr, 1), STATUS_SUCCESS);
        return unit;
    }

    static std::vector<std::string> lines(const std::vector<ControlRecord>& records) {
        std::vector<std::string> out;
        for (const ControlRecord& r : records) out.push_back(r.line);
        return out;
    }

    std::vector<uint8_t> configuration_copy;  // the descriptor the configuration names
    USBD_CONFIGURATION_HANDLE configuration_handle = nullptr;
};

}  // namespace winsim::test
