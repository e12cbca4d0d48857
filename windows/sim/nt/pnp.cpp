// The Plug and Play manager with its simulated bus, driver loading, machine
// shutdown, the namespace as tests see it, and the end checks.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "windows/sim/nt/names.h"
#include "windows/sim/nt/state.h"

namespace winsim {
namespace {

// Acts as the Plug and Play manager: it builds driver objects, runs their entry points and takes
// device stacks through start, stop and removal. plug makes a PDO on the bus driver, gives it a
// BusUnit, calls AddDevice and sends the start request to the top of the stack; what the drivers
// pass down arrives in bus_dispatch, which hands it to that unit. The shared state is KernelState
// under its lock m, released before driver routines and IRPs run, as these take it themselves.
// end_checks belongs at the end of a run and lists what is left in that state.
constexpr SHORT kIoTypeDriver = 4;

// Stands in each MajorFunction slot of an ordinary driver until DriverEntry puts its own routine
// there, so a request of a kind the driver does not handle ends with an error instead of a jump
// through a null pointer.
NTSTATUS NTAPI invalid_request(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    // The IRP may be gone once it is completed, so the status is returned from the parameter and
    // not read back from it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Finds the unit under the lock but calls it without, because completing an IRP can run completion
// routines of drivers that enter the kernel again.
NTSTATUS NTAPI bus_dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KernelState& k = ks();
    BusUnit* unit;
    {
        std::lock_guard lock(k.m);
        unit = k.devices.at(DeviceObject)->bus.get();
    }
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_PNP:
            return unit->pnp(DeviceObject, Irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return unit->internal_device_control(DeviceObject, Irp);
        case IRP_MJ_POWER: {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            // Only a device power state that is being set is recorded, and before the unit
            // answers; queries and system power requests leave device_power as it was.
            if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
                std::lock_guard lock(k.m);
                for (Unit& u : k.units) {
                    if (u.pdo == DeviceObject) u.device_power = stack->Parameters.Power.State.DeviceState;
                }
            }
            return unit->power(DeviceObject, Irp);
        }
        default:
            return unit->other(DeviceObject, Irp);
    }
}

void run_passive(KernelState& k, const char* call) {
    std::lock_guard lock(k.m);
    ThreadRec& rec = self_locked(k);
    if (rec.irql != PASSIVE_LEVEL || !rec.held.empty()) {
        violation(call, "the Plug and Play manager runs at PASSIVE_LEVEL without spin locks");
    }
    // Driver code called from this thread then sees no current process. The field is not restored
    // here when the operation ends.
    rec.process = nullptr;
}

// Sends one request to the top of the stack, so the drivers above the PDO see it before the bus
// does. The reference keeps the top device alive while the request runs, which matters for a
// removal, where drivers delete their devices.
IoResult send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, const char* what) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    IoResult result = send_system_irp(
        top,
        [minor](PIRP irp, PIO_STACK_LOCATION stack) {
            // Plug and Play requests start out with this status, so one that no driver handled can
            // be told from one that succeeded. BusUnit::pnp overwrites it with STATUS_SUCCESS.
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = minor;
        },
        what);
    ObDereferenceObject(top);
    return result;
}

// After its removal a PDO has nothing attached; then the bus deletes it.
void delete_pdo(KernelState& k, PDEVICE_OBJECT pdo, int unit) {
    {
        std::lock_guard lock(k.m);
        // Also reached when AddDevice failed, so a driver that attached its device and then
        // returned an error is caught here too.
        if (pdo->AttachedDevice) {
            violation("the Plug and Play manager",
                      "%s is still attached to the PDO of unit %d after IRP_MN_REMOVE_DEVICE",
                      k.describe_device(pdo->AttachedDevice).c_str(), unit);
        }
    }
    IoDeleteDevice(pdo);
}

}  // namespace

// The plain unit agrees to every minor function: start, stop, query and removal. plug makes such a
// unit when it is given none.
NTSTATUS BusUnit::pnp(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS BusUnit::internal_device_control(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    return complete(irp, STATUS_NOT_SUPPORTED);
}

// bus_dispatch has recorded a new device power state by the time this runs.
NTSTATUS BusUnit::power(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    return complete(irp, STATUS_SUCCESS);
}

// Gets the major functions without a case in bus_dispatch, for example an IRP_MJ_SHUTDOWN that is
// passed down to the PDO.
NTSTATUS BusUnit::other(PDEVICE_OBJECT pdo, PIRP irp) {
    (void)pdo;
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Puts the object header and the DRIVER_OBJECT in one block, the header first. load_driver calls
// it with k.m held, since it adds to the drivers map.
PDRIVER_OBJECT KernelState::create_driver(std::string_view name, bool bus) {
    // Zeroed memory leaves DriverUnload and the device list null until the driver fills them;
    // unload_driver's test of DriverUnload relies on that.
    void* memory = std::calloc(1, kObHeaderSize + sizeof(DRIVER_OBJECT));
    auto* header = new (memory) ObHeader{};
    header->type = ObType::Driver;
    // The driver pointer lies kObHeaderSize bytes into the block, so the address to free has to be
    // kept separately.
    header->memory = memory;
    auto driver = reinterpret_cast<PDRIVER_OBJECT>(static_cast<char*>(memory) + kObHeaderSize);
    auto rec = std::make_unique<DriverRec>();
    rec->driver = driver;
    rec->name = std::string(name);
    rec->name16 = widen(name);
    rec->bus = bus;
    rec->loaded = true;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    // The name is borrowed from the record, so name16 must not change while the driver object is
    // in use. Length counts bytes: \Driver\foo has 11 characters and gets 22.
    driver->DriverName.Buffer = rec->name16.data();
    driver->DriverName.Length = driver->DriverName.MaximumLength =
        static_cast<USHORT>(rec->name16.size() * 2);
    driver->DriverExtension = &rec->extension;
    rec->extension.DriverObject = driver;
    for (auto& entry : driver->MajorFunction) entry = bus ? bus_dispatch : invalid_request;
    // Moving the unique_ptr leaves the record where it is, so the pointers to name16 and extension
    // stored in the driver object stay valid.
    drivers[driver] = std::move(rec);
    return driver;
}

// Returns null when DriverEntry fails, with its status in *status if the caller asked for it. The
// record then stays in the map with loaded cleared, so end_checks does not report the driver as
// still loaded.
PDRIVER_OBJECT Kernel::load_driver(std::string_view service, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
    KernelState& k = *state_;
    run_passive(k, "load_driver");
    PDRIVER_OBJECT driver;
    DriverRec* rec;
    {
        std::lock_guard lock(k.m);
        driver = k.create_driver("\\Driver\\" + std::string(service), false);
        rec = k.drivers.at(driver).get();
        rec->service16 = widen(service);
        rec->registry16 = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + rec->service16;
        // Both strings point into the record's own text, so registry16 and service16 must be
        // complete before their buffers are taken and stay unchanged afterwards.
        rec->registry.Buffer = rec->registry16.data();
        rec->registry.Length = static_cast<USHORT>(rec->registry16.size() * 2);
        rec->registry.MaximumLength = rec->registry.Length;
        rec->extension.ServiceKeyName.Buffer = rec->service16.data();
        rec->extension.ServiceKeyName.Length = static_cast<USHORT>(rec->service16.size() * 2);
        rec->extension.ServiceKeyName.MaximumLength = rec->extension.ServiceKeyName.Length;
        driver->DriverInit = entry;
        // The service key, as the service's registration makes it.
        k.registry.create(u"SYSTEM\\CurrentControlSet\\Services\\" + rec->service16);
    }
    RoutineFrame frame = enter_routine();
    NTSTATUS result = entry(driver, &rec->registry);
    leave_routine(frame, "DriverEntry");
    if (status) *status = result;
    std::lock_guard lock(k.m);
    // The I/O manager finishes the initialisation of devices made in DriverEntry.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        // Devices made later, in AddDevice, get no such help: the driver has to clear the flag
        // itself, and plug reports one that did not.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    if (!NT_SUCCESS(result)) {
        rec->loaded = false;
        return nullptr;
    }
    return driver;
}

// Marks the record as unloaded instead of erasing it, because end_checks looks up the driver of
// each device that is left with at(), which needs the entry.
NTSTATUS Kernel::unload_driver(PDRIVER_OBJECT driver) {
    KernelState& k = *state_;
    run_passive(k, "unload_driver");
    run_deferred_closes();
    {
        std::lock_guard lock(k.m);
        auto it = k.drivers.find(driver);
        // The bus driver cannot be unloaded, and a second unload of the same driver ends here
        // because the first one cleared loaded.
        if (it == k.drivers.end() || !it->second->loaded || it->second->bus) return STATUS_INVALID_PARAMETER;
        if (!driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    }
    RoutineFrame frame = enter_routine();
    driver->DriverUnload(driver);
    leave_routine(frame, "DriverUnload");
    std::lock_guard lock(k.m);
    k.drivers.at(driver)->loaded = false;
    return STATUS_SUCCESS;
}

// The unit joins k.units only after a successful start, so until then plugged and pdo do not show
// it. A failure on the way deletes the PDO again. The result carries the unit's number even then;
// only an unknown or unloaded driver gets 0.
PlugResult Kernel::plug(PDRIVER_OBJECT driver, std::unique_ptr<BusUnit> unit) {
    KernelState& k = *state_;
    run_passive(k, "plug");
    run_deferred_closes();
    int number;
    {
        std::lock_guard lock(k.m);
        auto it = k.drivers.find(driver);
        if (it == k.drivers.end() || !it->second->loaded) return {0, STATUS_INVALID_PARAMETER};
        // A number is used up even if the plug fails later, so an old number does not come to mean
        // another device.
        number = k.next_unit++;
    }
    PDEVICE_OBJECT pdo;
    IoCreateDevice(k.bus_driver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                   &pdo);
    PDRIVER_ADD_DEVICE add_device;
    {
        std::lock_guard lock(k.m);
        DeviceRec& rec = *k.devices.at(pdo);
        // A number other than 0 also marks the device as a PDO for IoOpenDeviceRegistryKey.
        rec.unit = number;
        rec.bus = unit ? std::move(unit) : std::make_unique<BusUnit>();
        pdo->Flags = (pdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
        add_device = driver->DriverExtension->AddDevice;
    }
    if (!add_device) {
        delete_pdo(k, pdo, number);
        return {number, STATUS_INVALID_DEVICE_REQUEST};
    }
    RoutineFrame frame = enter_routine();
    NTSTATUS status = add_device(driver, pdo);
    leave_routine(frame, "AddDevice");
    // No removal request is sent here: a driver whose AddDevice fails must have detached its
    // device already, which delete_pdo checks.
    if (!NT_SUCCESS(status)) {
        delete_pdo(k, pdo, number);
        return {number, status};
    }
    {
        std::lock_guard lock(k.m);
        for (PDEVICE_OBJECT device = pdo->AttachedDevice; device; device = device->AttachedDevice) {
            if (device->Flags & DO_DEVICE_INITIALIZING) {
                violation("AddDevice", "%s is still DO_DEVICE_INITIALIZING after AddDevice",
                          k.describe_device(device).c_str());
            }
        }
    }
    IoResult start = send_pnp(pdo, IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE");
    if (!NT_SUCCESS(start.status)) {
        // Windows removes a device whose start failed.
        send_pnp(pdo, IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE");
        delete_pdo(k, pdo, number);
        run_deferred_closes();
        return {number, start.status};
    }
    std::lock_guard lock(k.m);
    k.units.push_back({number, pdo});
    return {number, start.status};
}

// Plays a device pulled out without warning. The unit leaves k.units only after the PDO is
// deleted, so pdo still finds it while the drivers handle the two requests. The status returned is
// that of IRP_MN_REMOVE_DEVICE.
NTSTATUS Kernel::unplug(int unit) {
    KernelState& k = *state_;
    run_passive(k, "unplug");
    run_deferred_closes();
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard lock(k.m);
        for (auto& u : k.units) {
            if (u.number == unit) pdo = u.pdo;
        }
        if (!pdo) return STATUS_INVALID_PARAMETER;
    }
    // The result is dropped, since a surprise removal reports what has already happened and
    // drivers cannot refuse it.
    send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL, "IRP_MN_SURPRISE_REMOVAL");
    IoResult removal = send_pnp(pdo, IRP_MN_REMOVE_DEVICE, "IRP_MN_REMOVE_DEVICE");
    delete_pdo(k, pdo, unit);
    {
        std::lock_guard lock(k.m);
        std::erase_if(k.units, [unit](const Unit& u) { return u.number == unit; });
    }
    run_deferred_closes();
    return removal.status;
}

// Stops and restarts a unit as a rebalance of resources does. If a driver refuses the query, its
// status is returned and no stop is sent; otherwise the caller gets the status of the second
// start.
NTSTATUS Kernel::stop_device(int unit) {
    KernelState& k = *state_;
    run_passive(k, "stop_device");
    PDEVICE_OBJECT pdo = this->pdo(unit);
    if (!pdo) return STATUS_INVALID_PARAMETER;
    IoResult query = send_pnp(pdo, IRP_MN_QUERY_STOP_DEVICE, "IRP_MN_QUERY_STOP_DEVICE");
    if (!NT_SUCCESS(query.status)) return query.status;
    send_pnp(pdo, IRP_MN_STOP_DEVICE, "IRP_MN_STOP_DEVICE");
    return send_pnp(pdo, IRP_MN_START_DEVICE, "IRP_MN_START_DEVICE").status;
}

std::vector<int> Kernel::plugged() const {
    std::lock_guard lock(state_->m);
    std::vector<int> out;
    for (auto& u : state_->units) out.push_back(u.number);
    return out;
}

// Null for a number that is not plugged, which callers turn into STATUS_INVALID_PARAMETER. No
// reference is taken, so the pointer holds only until the unit is unplugged.
PDEVICE_OBJECT Kernel::pdo(int unit) const {
    std::lock_guard lock(state_->m);
    for (auto& u : state_->units) {
        if (u.number == unit) return u.pdo;
    }
    return nullptr;
}

// Gives the state that bus_dispatch noted, so a request that a driver completed without passing it
// down does not show. An unknown unit gives PowerDeviceUnspecified.
DEVICE_POWER_STATE Kernel::pdo_device_power(int unit) const {
    std::lock_guard lock(state_->m);
    for (auto& u : state_->units) {
        if (u.number == unit) return u.device_power;
    }
    return PowerDeviceUnspecified;
}

// Works on a copy of the list, because a driver may change its registrations while it handles the
// request. The references taken with the copy keep a device alive until its turn, even if an
// earlier one's handler deletes it.
ShutdownResult Kernel::shutdown() {
    KernelState& k = *state_;
    run_passive(k, "shutdown");
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard lock(k.m);
        devices.assign(k.shutdown_list.rbegin(), k.shutdown_list.rend());  // the last registered first
        for (PDEVICE_OBJECT device : devices) k.reference(device);
    }
    ShutdownResult result;
    for (PDEVICE_OBJECT device : devices) {
        IoResult sent = send_system_irp(
            device, [](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_SHUTDOWN; },
            "IRP_MJ_SHUTDOWN");
        // Once an error is stored, later ones do not replace it, and the remaining devices still
        // get their request.
        if (!NT_SUCCESS(sent.status) && NT_SUCCESS(result.status)) result.status = sent.status;
        result.devices++;
        ObDereferenceObject(device);
    }
    return result;
}

// ---- Namespace --------------------------------------------------------------

std::vector<NameEntry> Kernel::names() const {
    std::lock_guard lock(state_->m);
    std::vector<NameEntry> out;
    for (auto& [key, name] : state_->names) out.push_back({name.path, name.link, name.target});
    // The map is keyed by path.key and not by the path shown, so the copies are sorted to give a
    // fixed order.
    std::sort(out.begin(), out.end(), [](const NameEntry& a, const NameEntry& b) { return a.path < b.path; });
    return out;
}

// The target is kept as text and not looked up, so a link may point at a name that does not exist.
// A name in use collides whether it is a link or not.
NTSTATUS Kernel::create_link(std::string_view link, std::string_view target) {
    std::lock_guard lock(state_->m);
    Path path;
    NTSTATUS status = parse_new_name(link, &path);
    if (!NT_SUCCESS(status)) return status;
    if (state_->names.count(path.key)) return STATUS_OBJECT_NAME_COLLISION;
    state_->names[path.key] = NameRec{path.display, true, std::string(target), nullptr, true};
    return STATUS_SUCCESS;
}

NTSTATUS Kernel::delete_link(std::string_view link) {
    std::lock_guard lock(state_->m);
    Path path;
    NTSTATUS status = parse_new_name(link, &path);
    if (!NT_SUCCESS(status)) return status;
    auto it = state_->names.find(path.key);
    // A name that is no link is reported as not found, so a device cannot lose its name this way.
    if (it == state_->names.end() || !it->second.link) return STATUS_OBJECT_NAME_NOT_FOUND;
    state_->names.erase(it);
    return STATUS_SUCCESS;
}

// ---- Inspection and end checks ----------------------------------------------

size_t Kernel::irps_outstanding() const {
    std::lock_guard lock(state_->m);
    return state_->irps.size();
}

int Kernel::waiting_threads() const {
    std::lock_guard lock(state_->m);
    int waiting = 0;
    for (auto& rec : state_->threads) waiting += blocked(*rec);
    return waiting;
}

// A thread that names the object twice in one wait still counts once, because the count is only
// compared with 0.
size_t Kernel::waiting_on(const void* object) const {
    std::lock_guard lock(state_->m);
    size_t waiting = 0;
    for (auto& rec : state_->threads) {
        waiting += blocked(*rec) && std::count(rec->waiting.begin(), rec->waiting.end(), object) > 0;
    }
    return waiting;
}

std::vector<PDEVICE_OBJECT> Kernel::devices(PDRIVER_OBJECT driver) const {
    std::lock_guard lock(state_->m);
    std::vector<PDEVICE_OBJECT> out;
    for (auto& [device, rec] : state_->devices) {
        // Deleted devices stay in the map while they are referenced; end_checks reports those.
        if (device->DriverObject == driver && !rec->deleted) out.push_back(device);
    }
    return out;
}

std::vector<PDEVICE_OBJECT> Kernel::shutdown_registrations() const {
    std::lock_guard lock(state_->m);
    return state_->shutdown_list;
}

// Ends without an error when threads remain; end_checks looks at them afterwards. The limit holds
// for each thread in turn, so with 1000 ms and three threads that neither end nor block this can
// take about 3000 ms.
void Kernel::settle_threads() {
    KernelState& k = *state_;
    // A thread whose wait can end (or that runs) is given until the safety net
    // runs out to return; ended ones are joined. The list is read under the
    // lock, by index: a thread that calls in for the first time meanwhile
    // adds itself to it.
    std::unique_lock lock(k.m);
    for (size_t i = 0; i < k.threads.size(); ++i) {
        ThreadRec* r = k.threads[i].get();
        if (!r->system) continue;
        if (!r->ended) {
            auto limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
            // Polled as well: a time-out that runs out wakes nobody.
            while (!r->ended && !blocked(*r) && Clock::now() < limit) {
                k.cv.wait_until(lock, std::min(limit, Clock::now() + std::chrono::milliseconds(1)));
            }
        }
        // A blocked or still running thread must not be joined, since the join would wait for it
        // without a limit.
        if (!r->ended) continue;
        // The lock is let go for the join so that other threads, the ending one included, can
        // still take it.
        lock.unlock();
        if (r->host.joinable()) r->host.join();
        lock.lock();
    }
}

// Returns one line for each thing left over, and an empty list when nothing is. Threads and the
// second processor's DPCs get time to finish; after that the tables are read in one hold of the
// lock.
std::vector<std::string> Kernel::end_checks() {
    KernelState& k = *state_;
    run_deferred_closes();
    std::vector<std::string> findings;
    char text[400];
    // System threads: one blocked in a wait, or still running when the safety
    // net runs out, is left.
    settle_threads();
    std::unique_lock lock(k.m);
    for (auto& rec : k.threads) {
        if (rec->system && !rec->ended) {
            findings.push_back(k.describe_thread(*rec) +
                               (blocked(*rec) ? " is still waiting" : " is still running"));
        }
    }
    // work_running stays set until the worker finds the queue empty, so an item in progress is
    // reported although it has left the queue.
    if (!k.work_items.empty() || k.work_running) {
        std::snprintf(text, sizeof text, "a work item is %s", k.work_running ? "running" : "queued");
        findings.push_back(text);
    }
    // A DPC running on the second processor is given until the safety net runs out.
    {
        const Processor& cpu = k.processors_dpc[1];
        // The wait below sleeps until it is notified or the limit is reached, so the end of a DPC
        // has to notify cv. Processor 0 is not waited for.
        auto limit = Clock::now() + std::chrono::milliseconds(k.wait_limit_ms);
        while ((cpu.running || !cpu.queue.empty()) && Clock::now() < limit) k.cv.wait_until(lock, limit);
    }
    // Sums up the pool by tag, blocks first and bytes second: two blocks of 16 and 48 bytes with
    // one tag give blocks=2 bytes=64.
    std::map<ULONG, std::pair<size_t, size_t>> tags;
    for (auto& [address, block] : k.pool) {
        (void)address;
        tags[block.tag].first++;
        tags[block.tag].second += block.size;
    }
    for (auto& [tag, count] : tags) {
        std::snprintf(text, sizeof text, "pool '%s' blocks=%zu bytes=%zu", tag_text(tag).c_str(), count.first,
                      count.second);
        findings.push_back(text);
    }
    for (auto& [device, rec] : k.devices) {
        // Devices of the bus driver are left out unless deleted, as the list of plugged units
        // covers them.
        if (rec->deleted) {
            std::snprintf(text, sizeof text, "deleted %s still referenced (%d)",
                          k.describe_device(device).c_str(), header_of(device)->refs);
            findings.push_back(text);
        } else if (!k.drivers.at(device->DriverObject)->bus) {
            findings.push_back(k.describe_device(device));
        }
    }
    for (auto& [key, name] : k.names) {
        // Links marked foreign are not counted as left behind.
        if (name.link && !name.foreign) findings.push_back("link " + name.path + " -> " + name.target);
    }
    for (auto& [irp, info] : k.irps) {
        std::snprintf(text, sizeof text, "IRP %p outstanding%s%s", static_cast<void*>(irp),
                      info->what.empty() ? "" : ": ", info->what.c_str());
        findings.push_back(text);
    }
    for (auto& rec : k.threads) {
        for (PKSPIN_LOCK held : rec->held) {
            findings.push_back(k.describe_thread(*rec) + " holds spin lock " + k.describe_address(held));
        }
        if (!rec->system && rec->irql != PASSIVE_LEVEL) {
            findings.push_back(k.describe_thread(*rec) + " is at " + irql_name(rec->irql));
        }
    }
    for (PDEVICE_OBJECT device : k.shutdown_list)
        findings.push_back("shutdown registration of " + k.describe_device(device));
    for (auto& [id, process] : k.processes) {
        if (!process->handles.empty()) {
            std::snprintf(text, sizeof text, "process %u has %zu open handles", id, process->handles.size());
            findings.push_back(text);
        }
    }
    for (auto& u : k.units) findings.push_back("unit " + std::to_string(u.number) + " is still plugged");
    for (auto& [timer, rec] : k.timers) {
        std::snprintf(text, sizeof text, "timer %s still queued (due at %" PRId64 ")",
                      k.describe_address(timer).c_str(), rec.due);
        findings.push_back(text);
    }
    for (int p = 0; p < 2; p++) {
        const Processor& cpu = k.processors_dpc[p];
        for (PKDPC dpc : cpu.queue) {
            findings.push_back("DPC " + k.describe_address(dpc) + " still queued on processor " +
                               std::to_string(p));
        }
        if (cpu.running) {
            findings.push_back("DPC " + k.describe_address(cpu.running) + " still running on processor " +
                               std::to_string(p));
        }
    }
    for (auto& [mdl, rec] : k.mdls) {
        std::snprintf(text, sizeof text, "MDL %p of %u bytes at %p left%s%s%s", static_cast<void*>(mdl),
                      mdl->ByteCount, MmGetMdlVirtualAddress(mdl),
                      rec.io_manager ? " (the I/O manager's)" : "",
                      (mdl->MdlFlags & MDL_PAGES_LOCKED) ? ", its pages locked" : "",
                      (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) ? ", mapped" : "");
        findings.push_back(text);
    }
    for (auto& [event, id] : k.events) {
        LONG handles = 0;
        auto process = k.processes.find(id);
        if (process != k.processes.end()) {
            for (const HandleEntry& entry : process->second->handles) handles += entry.object == event;
        }
        // Open handles are reported with their process, so their references are taken off: an
        // event with 3 references and 2 handles leaves 1 for the kernel. If the process is gone,
        // all references count as the kernel's.
        LONG refs = header_of(event)->refs - handles;
        if (refs > 0) {
            std::snprintf(text, sizeof text, "event %p of process %u still referenced by the kernel (%d)",
                          static_cast<void*>(event), id, refs);
            findings.push_back(text);
        }
    }
    for (auto& [handle, key] : k.key_handles) {
        (void)key;
        findings.push_back(describe_key_handle(k, handle) + " left open");
    }
    if (k.resolution_requests > 0) {
        findings.push_back("timer resolution still requested (" + std::to_string(k.resolution_requests) +
                           " requests)");
    }
    for (auto& [driver, rec] : k.drivers) {
        if (rec->loaded && !rec->bus) findings.push_back("driver " + rec->name + " is still loaded");
    }
    return findings;
}

}  // namespace winsim
