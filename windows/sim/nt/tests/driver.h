// A driver for the stand-in's own tests whose routines the test supplies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "windows/sim/nt/testing.h"

namespace winsim::test {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct Routines {
    Dispatch dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::function<NTSTATUS(PDRIVER_OBJECT, PDEVICE_OBJECT)> add_device;
    std::vector<std::string> seen;  // "MAJOR/MINOR" of every request, in order
};

// The routines of the running test (test code: one test at a time).
inline Routines* g_routines = nullptr;

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS NTAPI test_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g_routines->seen.push_back(std::to_string(stack->MajorFunction) + "/" +
                               std::to_string(stack->MinorFunction));
    Dispatch& dispatch = g_routines->dispatch[stack->MajorFunction];
    if (dispatch) return dispatch(device, irp);
    return complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS NTAPI test_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return g_routines->add_device ? g_routines->add_device(driver, pdo) : STATUS_SUCCESS;
}

inline VOID NTAPI test_unload(PDRIVER_OBJECT driver) { (void)driver; }

inline NTSTATUS NTAPI test_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry) {
    (void)registry;
    for (auto& entry : driver->MajorFunction) entry = test_dispatch;
    driver->DriverUnload = test_unload;
    driver->DriverExtension->AddDevice = test_add_device;
    return STATUS_SUCCESS;
}

// A function driver's routines: AddDevice attaches a device to the PDO (its
// extension keeps the device below it), Plug and Play requests go down the
// stack, and the removal detaches and deletes the device. With a start status
// given, a start fails with it while it is a failure.
inline void install_function_driver(Routines& routines, const NTSTATUS* start_status = nullptr) {
    routines.add_device = [](PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo;
        NTSTATUS status =
            IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    };
    routines.dispatch[IRP_MJ_PNP] = [start_status](PDEVICE_OBJECT fdo, PIRP irp) {
        PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
        UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        if (minor == IRP_MN_START_DEVICE && start_status && !NT_SUCCESS(*start_status))
            return complete(irp, *start_status);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        if (minor == IRP_MN_REMOVE_DEVICE) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
        }
        return status;
    };
}

// A kernel with the test driver loaded; the driver is unloaded before the end
// checks run.
class DriverTest : public KernelTest {
  protected:
    void SetUp() override {
        g_routines = &routines;
        driver = kernel.load_driver("SimTest", test_entry);
    }
    void TearDown() override {
        kernel.unload_driver(driver);
        KernelTest::TearDown();
        g_routines = nullptr;
    }

    // A device of the test driver, initialised.
    PDEVICE_OBJECT make_device(const char16_t* name = nullptr, ULONG extension = 0) {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(
            IoCreateDevice(driver, extension, name ? &u : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    Routines routines;
    PDRIVER_OBJECT driver = nullptr;
};

inline UNICODE_STRING text(const char16_t* value) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, value);
    return s;
}

}  // namespace winsim::test
