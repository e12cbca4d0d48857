// The simulated I/O manager: device objects and their stacks, the \Device and
// \DosDevices namespace with symbolic links, and IRPs with their stack
// locations, completion walk and cancellation.
#include <cstdio>
#include <cstdlib>

#include "windows/sim/nt/names.h"
#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeIrp = 6;
// The size is rounded up to a multiple of 16 so that the extension placed after the body starts on
// a 16-byte boundary: a structure of 328 bytes would give 336.
constexpr size_t kDeviceBody = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

// Finds the record by comparing the pointer alone, before anything is read through it. The code
// relies on violation not returning, since the iterator is dereferenced right after. Callers hold
// k.m.
DeviceRec& device_rec(KernelState& k, PDEVICE_OBJECT device, const char* call) {
    auto it = k.devices.find(device);
    if (it == k.devices.end()) violation(call, "%p is not a device object", static_cast<void*>(device));
    return *it->second;
}

// Leaves the packet with no current driver: CurrentLocation is one above the count and the pointer
// is one past the last location. With two locations it starts at 3; the first IofCallDriver moves
// to 2, array element 1, and the second to 1, element 0. Location n is therefore element n - 1.
void initialize_packet(PIRP irp, USHORT size, CCHAR stack_size) {
    std::memset(irp, 0, size);
    irp->Type = kIoTypeIrp;
    irp->Size = size;
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CCHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
    // The zeroed links are not a valid empty list, so the head has to be initialised after the
    // memset.
    InitializeListHead(&irp->ThreadListEntry);
}

// IoReuseIrp's packet: initialised again, its allocation and thread kept.
void reinitialize_packet(PIRP irp, NTSTATUS status) {
    // These two fields must be read first, because initialize_packet zeroes the whole packet.
    UCHAR allocation = irp->AllocationFlags;
    PETHREAD thread = irp->Tail.Overlay.Thread;
    initialize_packet(irp, IoSizeOfIrp(irp->StackCount), irp->StackCount);
    irp->AllocationFlags = allocation;
    irp->Tail.Overlay.Thread = thread;
    irp->IoStatus.Status = status;
}

// Hands out shared ownership, so that a caller such as IofCallDriver can still read the record
// after the IRP was released and its map entry erased during a dispatch routine.
std::shared_ptr<IrpInfo> irp_info(KernelState& k, PIRP irp, const char* call) {
    auto it = k.irps.find(irp);
    if (it == k.irps.end())
        violation(call, "%p is not an IRP the kernel knows (freed already?)", static_cast<void*>(irp));
    return it->second;
}

const char* major_name(UCHAR major) {
    // The position in the table is the major function code, from 0 for create up to
    // IRP_MJ_MAXIMUM_FUNCTION for PnP, so entries must stay in numeric order.
    static const char* const names[] = {"IRP_MJ_CREATE",
                                        "IRP_MJ_CREATE_NAMED_PIPE",
                                        "IRP_MJ_CLOSE",
                                        "IRP_MJ_READ",
                                        "IRP_MJ_WRITE",
                                        "IRP_MJ_QUERY_INFORMATION",
                                        "IRP_MJ_SET_INFORMATION",
                                        "IRP_MJ_QUERY_EA",
                                        "IRP_MJ_SET_EA",
                                        "IRP_MJ_FLUSH_BUFFERS",
                                        "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                        "IRP_MJ_SET_VOLUME_INFORMATION",
                                        "IRP_MJ_DIRECTORY_CONTROL",
                                        "IRP_MJ_FILE_SYSTEM_CONTROL",
                                        "IRP_MJ_DEVICE_CONTROL",
                                        "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                        "IRP_MJ_SHUTDOWN",
                                        "IRP_MJ_LOCK_CONTROL",
                                        "IRP_MJ_CLEANUP",
                                        "IRP_MJ_CREATE_MAILSLOT",
                                        "IRP_MJ_QUERY_SECURITY",
                                        "IRP_MJ_SET_SECURITY",
                                        "IRP_MJ_POWER",
                                        "IRP_MJ_SYSTEM_CONTROL",
                                        "IRP_MJ_DEVICE_CHANGE",
                                        "IRP_MJ_QUERY_QUOTA",
                                        "IRP_MJ_SET_QUOTA",
                                        "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "an unknown major function";
}

// Counts an IRP allocation; true when the test asked this one to fail.
bool irp_allocation_fails_locked(KernelState& k) {
    k.irp_calls++;
    // Zero means that no failure is requested. The request works once: with irp_calls at 2 and
    // irp_fail_at at 3, the next allocation fails, the request is cleared and the one after it
    // succeeds.
    if (!k.irp_fail_at || k.irp_calls != k.irp_fail_at) return false;
    k.irp_fail_at = 0;
    return true;
}

}  // namespace

// Follows the attachment links upwards and returns the device itself when nothing is attached to
// it. The caller holds k.m, which keeps the links from changing during the walk.
PDEVICE_OBJECT top_of_stack_locked(KernelState& k, PDEVICE_OBJECT device) {
    (void)k;
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// Creates the bookkeeping that goes with a packet, replacing an earlier record for the same
// address. It does not take over the packet's memory; allocate_irp_locked and IoInitializeIrp
// store that themselves where the simulator owns it.
std::shared_ptr<IrpInfo> register_irp(KernelState& k, PIRP irp, IrpKind kind, CCHAR stack_size) {
    auto info = std::make_shared<IrpInfo>();
    info->irp = irp;
    info->kind = kind;
    // The arrays are indexed directly by CurrentLocation, which runs up to stack_size + 1. Two
    // locations need indexes up to 3, hence four slots, with slot 0 left unused.
    info->refs.resize(stack_size + 2);
    info->marked.resize(stack_size + 2);
    info->frames.resize(stack_size + 2);
    k.irps[irp] = info;
    return info;
}

// Makes a packet whose memory belongs to its IrpInfo, so it lives as long as the last holder of
// that record. The record is also passed out when the caller supplies a place for it. The caller
// holds k.m and fills in the thread.
PIRP allocate_irp_locked(KernelState& k, CCHAR stack_size, IrpKind kind, std::shared_ptr<IrpInfo>* out) {
    if (stack_size < 1) violation("IoAllocateIrp", "a stack size of %d", stack_size);
    USHORT size = IoSizeOfIrp(stack_size);
    std::unique_ptr<char[]> memory(new char[size]);
    auto irp = reinterpret_cast<PIRP>(memory.get());
    initialize_packet(irp, size, stack_size);
    auto info = register_irp(k, irp, kind, stack_size);
    // Moving the owner does not move the block, so irp stays valid.
    info->memory = std::move(memory);
    if (out) *out = info;
    return irp;
}

// Gives back the device references that IofCallDriver took for one location. The list is emptied
// afterwards, so a later pass over the same location by release_irp_locked or IoReuseIrp does not
// drop them a second time.
void drop_refs_locked(KernelState& k, IrpInfo& info, size_t location) {
    for (PDEVICE_OBJECT device : info.refs[location]) k.dereference(device, "the completion of an IRP");
    info.refs[location].clear();
}

// Ends the life of an IRP. The caller must pass a shared_ptr of its own, not the one in the map,
// because the erase at the end destroys the map's copy. The MDLs are freed first, while the packet
// can still be read.
void release_irp_locked(KernelState& k, const std::shared_ptr<IrpInfo>& info) {
    for (size_t i = 0; i < info->refs.size(); i++) drop_refs_locked(k, *info, i);
    // The I/O manager's own requests take their MDLs with them; a driver frees
    // those of its own IRPs.
    if (info->kind == IrpKind::Threaded || info->kind == IrpKind::System)
        free_request_mdls_locked(k, info->irp);
    // Fills the packet with a pattern so that later use of stale fields shows up. The length is
    // taken from the packet before it is overwritten, or is the bare header when Size is zero.
    std::memset(info->irp, 0xDD, info->irp->Size ? info->irp->Size : sizeof(IRP));
    // IofCallDriver and IofCompleteRequest may still hold this record while a driver's routine
    // runs; the flag tells them that the packet's contents are gone.
    info->freed = true;
    info->phase = IrpPhase::Done;
    k.irps.erase(info->irp);
}

// Fills the stack location and buffers according to the transfer method in the low bits of the
// control code. The caller holds k.m and has not sent the IRP yet.
void prepare_device_control(KernelState& k, IrpInfo& info, PIO_STACK_LOCATION stack, ULONG code, PVOID input,
                            ULONG input_length, PVOID output, ULONG output_length) {
    PIRP irp = info.irp;
    irp->UserBuffer = output;
    stack->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    stack->Parameters.DeviceIoControl.InputBufferLength = input_length;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    ULONG method = METHOD_FROM_CTL_CODE(code);
    // With this method the driver gets both of the requester's pointers as they are: nothing is
    // copied, locked or written back, so both buffers must stay valid until completion.
    if (method == METHOD_NEITHER) {
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
        return;
    }
    // METHOD_BUFFERED shares one system buffer for both directions; the direct
    // methods buffer their input and describe their output by an MDL, its
    // pages locked.
    bool buffered = method == METHOD_BUFFERED;
    if (!buffered && output && output_length) {
        // The access is seen from the driver's side: for METHOD_OUT_DIRECT it writes to the pages,
        // for METHOD_IN_DIRECT it only reads them.
        irp->MdlAddress = lock_buffer_locked(k, output, output_length,
                                             method == METHOD_OUT_DIRECT ? IoWriteAccess : IoReadAccess);
    }
    // A buffered request with 8 bytes in and 32 out gets 32 bytes, of which the last 24 start as
    // zero; a direct one gets just the 8 input bytes.
    info.system_buffer.assign(buffered ? std::max(input_length, output_length) : input_length, 0);
    if (input_length) std::memcpy(info.system_buffer.data(), input, input_length);
    // The IRP points into the vector's storage, so the vector must not be resized while the
    // request is alive. With nothing to buffer the driver sees a null pointer.
    irp->AssociatedIrp.SystemBuffer = info.system_buffer.empty() ? nullptr : info.system_buffer.data();
    if (buffered) {
        // Only buffered requests need their output copied at completion. The destination and its
        // length are kept in the record for copy_back_output, which does nothing while buffered is
        // false.
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output_length ? IRP_INPUT_OPERATION : 0);
        info.buffered = true;
        info.output = output;
        info.output_length = output_length;
    }
}

// Copies as many bytes as the driver reported in Information. NT_ERROR matches only the error
// severity, so a warning such as STATUS_BUFFER_OVERFLOW (0x80000005) still delivers its partial
// data, while an error copies nothing and leaves Information unchecked.
void copy_back_output(IrpInfo& info) {
    PIRP irp = info.irp;
    if (!info.buffered || NT_ERROR(irp->IoStatus.Status) || !info.output_length) return;
    // This bound protects both sides of the copy: the system buffer is at least output_length
    // bytes long, and the requester's buffer is taken to be exactly that.
    if (irp->IoStatus.Information > info.output_length) {
        violation("IoCompleteRequest", "Information %zu is larger than the output buffer of %u bytes",
                  static_cast<size_t>(irp->IoStatus.Information), info.output_length);
    }
    std::memcpy(info.output, info.system_buffer.data(), irp->IoStatus.Information);
}

}  // namespace winsim

using namespace winsim;

// ---- Device objects ---------------------------------------------------------

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
                              BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject) {
    require_passive("IoCreateDevice");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!k.drivers.count(DriverObject))
        violation("IoCreateDevice", "%p is not a driver object", static_cast<void*>(DriverObject));
    std::string name = narrow(DeviceName);
    Path path;
    if (DeviceName) {
        NTSTATUS status = parse_new_name(name, &path);
        if (!NT_SUCCESS(status)) return status;
        // A test can make the creation of a given name fail with a chosen status. This is looked
        // up before the collision check, so the chosen status wins when the name is also taken,
        // and nothing has been allocated yet.
        auto failure = k.device_failures.find(path.key);
        if (failure != k.device_failures.end()) return failure->second;
        if (k.names.count(path.key)) return STATUS_OBJECT_NAME_COLLISION;
    }
    // One zeroed block holds the object header, the device body and the extension, in that order.
    // The driver receives a pointer just behind the header, and the extension starts kDeviceBody
    // bytes after that.
    void* memory = std::calloc(1, kObHeaderSize + kDeviceBody + DeviceExtensionSize);
    auto* header = new (memory) ObHeader{};
    header->type = ObType::Device;
    header->memory = memory;
    auto device = reinterpret_cast<PDEVICE_OBJECT>(static_cast<char*>(memory) + kObHeaderSize);
    device->Type = kIoTypeDevice;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // The new device goes to the front of the driver's list, so walking NextDevice visits the most
    // recently created device first.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    device->Flags =
        DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (DeviceName ? DO_DEVICE_HAS_NAME : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<char*>(device) + kDeviceBody : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one stack location; IoAttachDeviceToDeviceStack raises this when
    // the device is put on top of another.
    device->StackSize = 1;
    auto rec = std::make_unique<DeviceRec>();
    rec->device = device;
    rec->extension_size = DeviceExtensionSize;
    rec->exclusive = Exclusive;
    if (DeviceName) {
        rec->name = path.display;
        // The map is keyed by the comparison form of the name, while the display form is kept for
        // messages. The false after it marks a device, not a symbolic link.
        k.names[path.key] = NameRec{path.display, false, {}, device, false};
    }
    k.devices[device] = std::move(rec);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Takes the device out of the namespace at once but only drops one reference to the object. IRPs
// at its stack locations hold references of their own, so the record can still be found after
// deletion, and the deleted flag is what catches a second call.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    require_passive("IoDeleteDevice");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    DeviceRec& rec = device_rec(k, DeviceObject, "IoDeleteDevice");
    if (rec.deleted)
        violation("IoDeleteDevice", "%s was deleted already", k.describe_device(DeviceObject).c_str());
    // Both directions are checked, because either neighbour in the stack would otherwise keep a
    // pointer to a deleted device.
    if (rec.attached_to) {
        violation("IoDeleteDevice", "%s is still attached to %s (IoDetachDevice first)",
                  k.describe_device(DeviceObject).c_str(), k.describe_device(rec.attached_to).c_str());
    }
    if (DeviceObject->AttachedDevice) {
        violation("IoDeleteDevice", "%s still has %s attached on top of it",
                  k.describe_device(DeviceObject).c_str(),
                  k.describe_device(DeviceObject->AttachedDevice).c_str());
    }
    // Devices created without a name have no entry to remove. For the others the folded display
    // name has to equal the key used at creation.
    if (!rec.name.empty()) k.names.erase(fold(rec.name));
    // Windows drops the shutdown registration with the device.
    std::erase(k.shutdown_list, DeviceObject);
    rec.shutdown = false;
    rec.deleted = true;
    // This comes last because it may give up the final reference, after which neither rec nor the
    // device may be used.
    k.dereference(DeviceObject, "IoDeleteDevice");
}

namespace {

// Does the work for both link calls, which differ only in the name shown in reports. The observer
// is called only when a link was really made.
NTSTATUS create_link(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, const char* call) {
    require_passive(call);
    KernelState& k = ks();
    // Sharing ownership keeps the callback alive through the call below even if another thread
    // replaces it once the lock is released.
    std::shared_ptr<const std::function<void(const std::string&)>> observer;
    std::string name = narrow(SymbolicLinkName);
    {
        std::lock_guard lock(k.m);
        Path path;
        NTSTATUS status = parse_new_name(name, &path);
        if (!NT_SUCCESS(status)) return status;
        auto failure = k.link_failures.find(path.key);
        if (failure != k.link_failures.end()) return failure->second;
        if (k.names.count(path.key)) return STATUS_OBJECT_NAME_COLLISION;
        // The target is stored as text and not looked up, so a link can be made before its device
        // exists.
        k.names[path.key] = NameRec{path.display, true, narrow(DeviceName), nullptr, false};
        observer = k.link_observer;
    }
    // Runs outside the lock, so the observer can itself call routines that take k.m. It gets the
    // name as the driver wrote it, not the folded key.
    if (observer) (*observer)(name);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return create_link(SymbolicLinkName, DeviceName, "IoCreateSymbolicLink");
}

NTSTATUS NTAPI IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return create_link(SymbolicLinkName, DeviceName, "IoCreateUnprotectedSymbolicLink");
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    require_passive("IoDeleteSymbolicLink");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    Path path;
    NTSTATUS status = parse_new_name(narrow(SymbolicLinkName), &path);
    if (!NT_SUCCESS(status)) return status;
    auto it = k.names.find(path.key);
    // Devices and links share one map, so the link flag is needed to keep this call from removing
    // a device's name.
    if (it == k.names.end() || !it->second.link) return STATUS_OBJECT_NAME_NOT_FOUND;
    k.names.erase(it);
    return STATUS_SUCCESS;
}

// Puts the source on top of the whole stack, not directly on the target. If B already sits on A,
// attaching C to A links C to B, returns B and gives C a StackSize one larger than B's. The caller
// keeps the result as the device to forward IRPs to.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    require_irql_at_most("IoAttachDeviceToDeviceStack", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    DeviceRec& source = device_rec(k, SourceDevice, "IoAttachDeviceToDeviceStack");
    device_rec(k, TargetDevice, "IoAttachDeviceToDeviceStack");
    if (source.attached_to) {
        violation("IoAttachDeviceToDeviceStack", "%s is attached already",
                  k.describe_device(SourceDevice).c_str());
    }
    PDEVICE_OBJECT top = top_of_stack_locked(k, TargetDevice);
    // The driver has to handle a null result: nothing has been changed at this point, and the
    // source remains unattached.
    if (device_rec(k, top, "IoAttachDeviceToDeviceStack").deleted) return nullptr;
    top->AttachedDevice = SourceDevice;
    source.attached_to = top;
    // An IRP sent to the source needs one location for it plus those of every device below.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement =
        std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the one being removed.
// Both ends of the link are cleared, which IoDeleteDevice demands of either device. Devices
// further up stay attached to the one that was detached.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    require_irql_at_most("IoDetachDevice", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    device_rec(k, TargetDevice, "IoDetachDevice");
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (!above)
        violation("IoDetachDevice", "nothing is attached to %s", k.describe_device(TargetDevice).c_str());
    device_rec(k, above, "IoDetachDevice").attached_to = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Takes no reference, so the result is only good while something else keeps the top device alive;
// IoGetAttachedDeviceReference is the variant that does.
PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    device_rec(k, DeviceObject, "IoGetAttachedDevice");
    return top_of_stack_locked(k, DeviceObject);
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    device_rec(k, DeviceObject, "IoGetAttachedDeviceReference");
    PDEVICE_OBJECT top = top_of_stack_locked(k, DeviceObject);
    // Taken under the same lock as the walk, so the top device cannot go away between being found
    // and being referenced. The caller owes the matching dereference.
    k.reference(top);
    return top;
}

NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    require_passive("IoRegisterShutdownNotification");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    DeviceRec& rec = device_rec(k, DeviceObject, "IoRegisterShutdownNotification");
    k.shutdown_list.push_back(DeviceObject);
    rec.shutdown = true;
    DeviceObject->Flags |= DO_SHUTDOWN_REGISTERED;
    return STATUS_SUCCESS;
}

VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    DeviceRec& rec = device_rec(k, DeviceObject, "IoUnregisterShutdownNotification");
    // Removes each entry of this device, so one call undoes repeated registrations, and for a
    // device that was never registered it does nothing.
    std::erase(k.shutdown_list, DeviceObject);
    rec.shutdown = false;
    DeviceObject->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

// ---- IRPs -------------------------------------------------------------------

USHORT NTAPI IoSizeOfIrp(CCHAR StackSize) {
    return static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    require_irql_at_most("IoAllocateIrp", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    forbid_in_data_path_locked(k, "IoAllocateIrp", "an IRP allocation");
    // The usage checks come first, so a forbidden call is reported even when the test asked for a
    // failure. Drivers see the failure as a null pointer.
    if (irp_allocation_fails_locked(k)) return nullptr;
    PIRP irp = allocate_irp_locked(k, StackSize, IrpKind::Driver, nullptr);
    irp->Tail.Overlay.Thread = self_locked(k).kthread;
    return irp;
}

// Accepts only IRPs from IoAllocateIrp; the other kinds have a different owner for their memory or
// are released at completion.
VOID NTAPI IoFreeIrp(PIRP Irp) {
    require_irql_at_most("IoFreeIrp", DISPATCH_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    auto info = irp_info(k, Irp, "IoFreeIrp");
    if (info->kind == IrpKind::Caller)
        violation("IoFreeIrp", "the IRP was made by IoInitializeIrp: its owner frees it");
    if (info->kind != IrpKind::Driver)
        violation("IoFreeIrp", "the IRP belongs to the I/O manager, which frees it");
    // IofCompleteRequest changes the phase to Returned before it runs completion routines, which
    // is what lets such a routine free its own IRP here.
    if (info->phase == IrpPhase::InFlight) violation("IoFreeIrp", "freeing an IRP in flight");
    release_irp_locked(k, info);
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    // Checked before the packet is cleared, since initialize_packet would otherwise write beyond a
    // packet too small for its locations.
    if (StackSize < 1 || PacketSize < IoSizeOfIrp(StackSize)) {
        violation("IoInitializeIrp", "a packet of %u bytes for %d stack locations", PacketSize, StackSize);
    }
    auto it = k.irps.find(Irp);
    if (it != k.irps.end() && it->second->phase == IrpPhase::InFlight)
        violation("IoInitializeIrp", "the IRP is in flight");
    // An IRP of IoAllocateIrp made ready for reuse: it stays the allocator's,
    // freed by IoFreeIrp, within the size it was allocated with.
    if (it != k.irps.end() && it->second->kind == IrpKind::Driver) {
        if (StackSize > Irp->StackCount || PacketSize > Irp->Size)
            violation("IoInitializeIrp", "%d stack locations in an IRP allocated with %d", StackSize,
                      Irp->StackCount);
        // The old record owns the packet's memory. Without this extra reference, erasing the map
        // entry could free the very packet that is initialised next; the memory is then moved into
        // the new record.
        std::shared_ptr<IrpInfo> allocated = it->second;
        k.irps.erase(it);
        initialize_packet(Irp, IoSizeOfIrp(StackSize), StackSize);
        register_irp(k, Irp, IrpKind::Driver, StackSize)->memory = std::move(allocated->memory);
        return;
    }
    // The caller's memory may have held an earlier IRP at the same address; its record is
    // discarded and a fresh one starts in the idle phase.
    if (it != k.irps.end()) k.irps.erase(it);
    initialize_packet(Irp, IoSizeOfIrp(StackSize), StackSize);
    register_irp(k, Irp, IrpKind::Caller, StackSize);
}

// Prepares a driver's IRP for another trip. With checking off only the packet is reset; otherwise
// the record must follow, or IofCallDriver would refuse the IRP as one that completed and was not
// reinitialised.
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    KernelState& k = ks();
    if (!checking(k)) {
        reinitialize_packet(Irp, Iostatus);
        return;
    }
    std::lock_guard lock(k.m);
    auto info = irp_info(k, Irp, "IoReuseIrp");
    if (info->kind != IrpKind::Driver && info->kind != IrpKind::Caller) {
        violation("IoReuseIrp", "the IRP belongs to the I/O manager");
    }
    if (info->phase == IrpPhase::InFlight) violation("IoReuseIrp", "reusing an IRP in flight");
    // Locations the completion walk never reached may still hold device references, so all of them
    // are released here.
    for (size_t i = 0; i < info->refs.size(); i++) drop_refs_locked(k, *info, i);
    reinitialize_packet(Irp, Iostatus);
    info->phase = IrpPhase::Idle;
    std::fill(info->marked.begin(), info->marked.end(), false);
}

// Builds a request that the I/O manager owns: finish_threaded releases it after completion, and
// the driver must not call IoFreeIrp. The status block, the output buffer and the event, if given,
// must stay valid until then. The event may be null.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer,
                                         ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                         PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    require_irql_at_most("IoBuildDeviceIoControlRequest", APC_LEVEL);
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    device_rec(k, DeviceObject, "IoBuildDeviceIoControlRequest");
    if (!IoStatusBlock) violation("IoBuildDeviceIoControlRequest", "no status block");
    forbid_in_data_path_locked(k, "IoBuildDeviceIoControlRequest", "an IRP allocation");
    if (irp_allocation_fails_locked(k)) return nullptr;
    std::shared_ptr<IrpInfo> info;
    // The number of locations comes from the device named here, so the request should be sent to
    // that device and not to one higher in its stack.
    PIRP irp = allocate_irp_locked(k, DeviceObject->StackSize, IrpKind::Threaded, &info);
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->UserBuffer = OutputBuffer;
    irp->Tail.Overlay.Thread = self_locked(k).kthread;
    // No driver holds the IRP yet, so the parameters go into the next location, which
    // IofCallDriver makes current when it sends the request.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    prepare_device_control(k, *info, next, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                           OutputBufferLength);
    return irp;
}

// Moves the IRP down one location and calls the target's dispatch routine. With checking on, it
// first validates the IRP's state, records the call on the thread, and afterwards compares the
// returned status with what really happened to the IRP. The lock is released around the dispatch
// routine.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    require_irql_at_most("IoCallDriver", DISPATCH_LEVEL);
    KernelState& k = ks();
    // The unchecked path takes no lock and validates nothing; it only steps the location, sets the
    // device and dispatches.
    if (!checking(k)) {
        IoSetNextIrpStackLocation(Irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        stack->DeviceObject = DeviceObject;
        return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
    }
    std::shared_ptr<IrpInfo> info;
    CallFrame frame;
    PDRIVER_DISPATCH dispatch;
    UCHAR major;
    std::string what;
    {
        std::lock_guard lock(k.m);
        info = irp_info(k, Irp, "IoCallDriver");
        device_rec(k, DeviceObject, "IoCallDriver");
        // A driver below may complete the IRP at once, on this thread, and its
        // completion routine take the lock again: no spin lock crosses a call.
        if (!self_locked(k).held.empty())
            violation("IoCallDriver", "sending an IRP while holding a spin lock");
        if (info->phase == IrpPhase::Done)
            violation("IoCallDriver", "sending an IRP whose completion has ended");
        // A driver has to reset its own IRP between trips. Requests owned by the I/O manager pass
        // this test, because a driver that got one back through STATUS_MORE_PROCESSING_REQUIRED
        // may send it down again.
        if (info->phase == IrpPhase::Returned && (info->kind == IrpKind::Driver || info->kind == IrpKind::Caller))
            violation("IoCallDriver", "sending an IRP again that completed and was not reinitialised");
        // Location 1 is the lowest one; a further step would give 0 and a pointer in front of the
        // array.
        if (Irp->CurrentLocation <= 1)
            violation("IoCallDriver", "the IRP has no stack location left for %s",
                      k.describe_device(DeviceObject).c_str());
        // The number and the pointer describe the same position and must move together.
        Irp->CurrentLocation--;
        Irp->Tail.Overlay.CurrentStackLocation--;
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        stack->DeviceObject = DeviceObject;
        major = stack->MajorFunction;
        if (major > IRP_MJ_MAXIMUM_FUNCTION) violation("IoCallDriver", "major function %u", major);
        size_t location = static_cast<size_t>(Irp->CurrentLocation);
        frame.irp = Irp;
        frame.location = location;
        // A driver that skips its location and forwards the IRP lands on the same number again:
        // from 2 it goes up to 3 and back to 2, and frames[2] becomes 2. The mark is reset only
        // for the first call, so the nested one does not erase a mark already made.
        if (info->frames[location]++ == 0) info->marked[location] = false;
        info->refs[location].push_back(DeviceObject);
        // Keeps the device alive while the IRP is at this location; drop_refs_locked gives it back
        // during completion.
        k.reference(DeviceObject);
        info->active_calls++;
        info->phase = IrpPhase::InFlight;
        ThreadRec& rec = self_locked(k);
        frame.parent = nullptr;
        // Searches from the innermost call outwards for the nearest one with the same IRP, since
        // calls for other IRPs may lie between. That call learns below if this one returned
        // pending.
        for (auto it = rec.calls.rbegin(); it != rec.calls.rend(); ++it) {
            if ((*it)->irp == Irp) {
                frame.parent = *it;
                break;
            }
        }
        // The thread's list points to a local variable, so the entry has to be erased before this
        // function returns.
        rec.calls.push_back(&frame);
        // The routine and its description are fetched before the call, because the IRP may be
        // freed and the device deleted by the time it returns.
        dispatch = DeviceObject->DriverObject->MajorFunction[major];
        what = std::string("the ") + major_name(major) + " dispatch routine of " +
               k.describe_device(DeviceObject);
    }
    RoutineFrame routine = enter_routine();
    NTSTATUS status = dispatch(DeviceObject, Irp);
    leave_routine(routine, what.c_str());
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    std::erase(rec.calls, &frame);
    info->frames[frame.location]--;
    if (status == STATUS_PENDING) {
        // Pending is legitimate in two ways: the driver marked this location itself, or it passed
        // on the pending result of a nested call for the same IRP.
        if (!info->marked[frame.location] && !frame.nested_pending) {
            violation("IoCallDriver", "%s returned STATUS_PENDING without IoMarkIrpPending", what.c_str());
        }
        if (frame.parent) frame.parent->nested_pending = true;
    } else if (!info->freed && info->phase == IrpPhase::InFlight && info->frames[frame.location] == 0 &&
               static_cast<size_t>(Irp->CurrentLocation) == frame.location) {
        // Neither completed nor handed on: the IRP is still this driver's.
        violation("IoCallDriver", "%s returned 0x%08X without completing the IRP", what.c_str(),
                  static_cast<unsigned>(status));
    }
    info->active_calls--;
    return status;
}

namespace {

NTSTATUS completion_status(PIRP irp) { return irp->IoStatus.Status; }

// Delivers the result to the requester: first the output, then the status block, and the event
// last, so that a thread woken by it finds both in place.
void finish_threaded(KernelState& k, const std::shared_ptr<IrpInfo>& info) {
    PIRP irp = info->irp;
    copy_back_output(*info);
    *irp->UserIosb = irp->IoStatus;
    // Read before the release, which overwrites the packet.
    PKEVENT event = irp->UserEvent;
    release_irp_locked(k, info);
    if (event) {
        event->Header.SignalState = 1;
        signal_locked(k, &event->Header);
    }
}

}  // namespace

// Walks the IRP from the current location up to the top, running the completion routines on the
// way, and then finishes it according to its kind. A routine can stop the walk by taking the IRP
// back. Routines run without k.m, so they may call back into the I/O manager.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    require_irql_at_most("IoCompleteRequest", DISPATCH_LEVEL);
    KernelState& k = ks();
    // Read once, so that the whole completion follows one mode even if the setting changes
    // meanwhile.
    const bool checks = checking(k);
    std::shared_ptr<IrpInfo> info;
    if (checks) {
        std::lock_guard lock(k.m);
        info = irp_info(k, Irp, "IoCompleteRequest");
        if (info->phase == IrpPhase::Done) violation("IoCompleteRequest", "completing an IRP twice");
        if (info->phase == IrpPhase::Idle)
            violation("IoCompleteRequest", "completing an IRP that was never sent");
        // A driver must clear the routine with IoSetCancelRoutine before completing, or
        // IoCancelIrp could still call it for an IRP that is already finished.
        if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
            violation("IoCompleteRequest", "completing an IRP whose cancel routine is still set");
        }
        if (Irp->IoStatus.Status == STATUS_PENDING)
            violation("IoCompleteRequest", "completing an IRP with STATUS_PENDING");
        // Set before the walk because completion routines may free or reuse the IRP, which is
        // refused while it is in flight.
        info->phase = IrpPhase::Returned;
    }
    // With three locations and completion at 1, the loop handles 1, 2 and 3 and ends with
    // CurrentLocation at 4, the same position as before the first call.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        size_t location = static_cast<size_t>(Irp->CurrentLocation);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        // These are copied because the location is wiped before the routine runs.
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        if (checks) {
            std::lock_guard lock(k.m);
            drop_refs_locked(k, *info, location);
        }
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        // A routine stored in one location belongs to the driver above it, so the IRP moves up
        // first and the routine sees its own driver's location and device. Above the top location
        // there is none, and the device passed is null.
        IoSkipCurrentIrpStackLocation(Irp);
        bool above = Irp->CurrentLocation <= Irp->StackCount;
        PDEVICE_OBJECT caller = above ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        // Read again for each location, because a routine further down may have changed the status
        // and so decides which routines run next.
        NTSTATUS status = completion_status(Irp);
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            RoutineFrame frame = enter_routine();
            NTSTATUS result;
            {
                DataPathRoutine running("a completion routine");
                result = routine(caller, Irp, context);
            }
            leave_routine(frame, "a completion routine");
            // Irp must not be touched after this result, as the routine may have freed it or sent
            // it again.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;  // the IRP is its caller's again
            if (checks) {
                std::lock_guard lock(k.m);
                // The record can still be read here because info shares its ownership, even when
                // the packet was released.
                if (info->freed) {
                    violation("IoCompleteRequest",
                              "a completion routine freed the IRP and did not return "
                              "STATUS_MORE_PROCESSING_REQUIRED");
                }
            }
            // Once a routine has run, passing the pending state upwards is its job: it has to mark
            // its own location when PendingReturned is set.
            if (checks && Irp->PendingReturned && above &&
                !(IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED)) {
                violation(
                    "IoCompleteRequest",
                    "a completion routine returned without IoMarkIrpPending while PendingReturned was set");
            }
        } else if (Irp->PendingReturned && above) {
            // With no routine to do it, the walk itself carries the pending bit to the next
            // location. The lock must not be held here, since IoMarkIrpPending takes it.
            IoMarkIrpPending(Irp);
        }
    }
    std::lock_guard lock(k.m);
    // In unchecked mode the record was not looked up at the start, but the kind is needed now.
    if (!info) info = irp_info(k, Irp, "IoCompleteRequest");
    switch (info->kind) {
        case IrpKind::Driver:
        case IrpKind::Caller:
            // The walk may not end normally for these kinds: their owner must take the IRP back in
            // a completion routine, as nobody here would release it.
            violation("IoCompleteRequest",
                      "the completion of a driver's own IRP ran past its last stack location (no completion "
                      "routine "
                      "returned STATUS_MORE_PROCESSING_REQUIRED)");
        case IrpKind::Threaded:
            finish_threaded(k, info);
            return;
        case IrpKind::System:
            // The packet and its record are left in place; only the phase changes, and threads
            // waiting on the condition variable are woken to see it.
            info->phase = IrpPhase::Done;
            k.cv.notify_all();
            return;
    }
}

// Sets the pending bit that the completion walk reads. With checking on it also notes the mark in
// the record, because the walk clears Control and may do so before the dispatch routine returns,
// when IofCallDriver checks that the driver marked the IRP.
VOID NTAPI IoMarkIrpPending(PIRP Irp) {
    KernelState& k = ks();
    if (!checking(k)) {
        IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
        return;
    }
    std::lock_guard lock(k.m);
    auto info = irp_info(k, Irp, "IoMarkIrpPending");
    // Before the first send and after the last step of completion the pointer lies past the array,
    // so writing Control would hit foreign memory.
    if (Irp->CurrentLocation > Irp->StackCount)
        violation("IoMarkIrpPending", "the IRP is at no driver's stack location");
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
    info->marked[static_cast<size_t>(Irp->CurrentLocation)] = true;
}

// Swaps the routine in one atomic step, so that when cancellation and completion compete only one
// side receives the non-null pointer. A driver that gets null back while removing its routine
// knows that IoCancelIrp has taken it.
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    require_irql_at_most("IoCancelIrp", DISPATCH_LEVEL);
    KernelState& k = ks();
    {
        std::lock_guard lock(k.m);
        irp_info(k, Irp, "IoCancelIrp");
    }
    // Entered before the cancel spin lock is acquired, so the state compared afterwards is the one
    // without the lock.
    RoutineFrame before = enter_routine();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The cancel routine finds here the IRQL it must pass when it releases the cancel spin lock.
    Irp->CancelIrql = irql;
    // The flag is set before the routine is taken. A driver that installs its routine and then
    // tests Cancel is therefore sure that either it sees the flag or this call finds the routine.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // Without a routine the IRP stays with its driver and FALSE is returned, but Cancel remains
    // set, so the completion walk still honours SL_INVOKE_ON_CANCEL.
    if (!routine) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount)
        violation("IoCancelIrp", "a cancel routine set on an IRP no driver holds");
    // The routine is entered with the cancel spin lock held. It may complete the IRP, so Irp is
    // not used after this call.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    leave_routine(before, "a cancel routine (it must release the cancel spin lock)");
    return TRUE;
}
