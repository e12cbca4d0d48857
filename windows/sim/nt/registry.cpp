// The simulated registry: its tree, the NT calls on it (keys opened and made
// through object attributes, values set and queried with Windows' rules for
// buffers that are too small), failures asked for per key, and what tests
// read and set.
#include "windows/sim/nt/registry.h"

#include <algorithm>
#include <cstdio>

#include "windows/sim/nt/registry_text.h"
#include "windows/sim/nt/state.h"

namespace winsim {

// Keeps a registry tree in memory and serves both the drivers' Zw calls and the tests' direct
// reads and writes from it. target_path and below_machine reduce paths to the part below
// \Registry\Machine, and the maps are searched by names that fold_name has put in upper case,
// while each entry keeps its first spelling. A handle holds a path and an access mask, not a
// pointer, so key_of finds the key anew for each query or set and then applies a failure asked for
// with fail_registry_key. The Zw calls hold the kernel's lock while they use the tree.
std::u16string fold_name(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out) {
        // Folds only the letters a to z; other characters must match exactly.
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

bool split_key_path(std::u16string_view path, std::vector<std::u16string_view>* components) {
    components->clear();
    if (path.empty()) return true;
    for (;;) {
        size_t end = path.find(u'\\');
        std::u16string_view part = path.substr(0, end);
        if (part.empty()) return false;
        components->push_back(part);
        if (end == std::u16string_view::npos) return true;
        path.remove_prefix(end + 1);
    }
}

const RegistryValue* RegistryKey::value(std::u16string_view name) const {
    auto it = values.find(fold_name(name));
    return it == values.end() ? nullptr : &it->second;
}

// Replaces the type and data but keeps the spelling the name was first set with: after Start,
// setting START changes the value and it is still listed as Start.
void RegistryKey::set(std::u16string_view name, uint32_t type, std::vector<uint8_t> data) {
    RegistryValue& value = values[fold_name(name)];
    if (value.name.empty()) value.name = std::u16string(name);
    value.type = type;
    value.data = std::move(data);
}

const RegistryKey* RegistryTree::find(std::u16string_view path) const {
    // The other overload changes nothing in the tree, so both can share one search.
    return const_cast<RegistryTree*>(this)->find(path);
}

// Null stands for a malformed path as well as for a missing key; callers that must tell them apart
// check the path first, as target_path does.
RegistryKey* RegistryTree::find(std::u16string_view path) {
    std::vector<std::u16string_view> components;
    if (!split_key_path(path, &components)) return nullptr;
    RegistryKey* key = &root;
    for (std::u16string_view part : components) {
        auto it = key->keys.find(fold_name(part));
        if (it == key->keys.end()) return nullptr;
        key = &it->second;
    }
    return key;
}

// Makes all missing keys along the path and leaves existing ones as they are. The path is split
// before the tree is touched, so a malformed one adds nothing.
RegistryKey* RegistryTree::create(std::u16string_view path) {
    std::vector<std::u16string_view> components;
    if (!split_key_path(path, &components)) return nullptr;
    RegistryKey* key = &root;
    for (std::u16string_view part : components) {
        RegistryKey& sub = key->keys[fold_name(part)];
        if (sub.name.empty()) sub.name = std::u16string(part);
        key = &sub;
    }
    return key;
}

namespace {

// Written in upper case because it is compared with folded paths.
constexpr std::u16string_view kMachine = u"\\REGISTRY\\MACHINE";

std::u16string_view view(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes and the text needs no terminator: a Length of 10 gives 5 characters.
    return {s->Buffer, s->Length / sizeof(WCHAR)};
}

// A path of the test's below \Registry\Machine.
std::u16string below_machine(std::string_view path) {
    std::u16string wide = widen(path);
    std::u16string folded = fold_name(wide);
    // The prefix must end at a whole component: \Registry\Machine\X matches, \Registry\Machines
    // does not and stays as it is.
    if (folded.compare(0, kMachine.size(), kMachine) == 0 &&
        (folded.size() == kMachine.size() || folded[kMachine.size()] == u'\\')) {
        // One more character goes than the prefix has, the backslash after it; the minimum covers
        // a path that ends with the prefix.
        wide.erase(0, std::min(wide.size(), kMachine.size() + 1));
    }
    return wide;
}

// The call is one bit, tested against the mask given to fail_registry_key. The path must be the
// part below \Registry\Machine, and status is written only when the result is true.
bool failing(const KernelState& k, const std::u16string& path, RegistryCall call, NTSTATUS* status) {
    auto it = k.registry_failures.find(fold_name(path));
    if (it == k.registry_failures.end() || !(it->second.calls & call)) return false;
    *status = it->second.status;
    return true;
}

// The path below \Registry\Machine that object attributes name: absolute, or
// relative to the key of their RootDirectory.
NTSTATUS target_path(KernelState& k, POBJECT_ATTRIBUTES attributes, const char* call, std::u16string* path) {
    if (!attributes) violation(call, "no object attributes");
    std::u16string_view name = view(attributes->ObjectName);
    if (attributes->RootDirectory) {
        auto root = k.key_handles.find(reinterpret_cast<uintptr_t>(attributes->RootDirectory));
        if (root == k.key_handles.end()) {
            // A handle that exists but is no key gives a different status from one that is not
            // open at all.
            return k.kernel_handles.count(reinterpret_cast<uintptr_t>(attributes->RootDirectory))
                       ? STATUS_OBJECT_TYPE_MISMATCH
                       : STATUS_INVALID_HANDLE;
        }
        if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *path = root->second.path;
        // A root of SYSTEM and the name Select give SYSTEM\Select. A root at \Registry\Machine
        // itself has an empty path and gets no separator, and an empty name means the root key
        // again.
        if (!name.empty()) *path += (path->empty() ? u"" : u"\\") + std::u16string(name);
    } else {
        if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::u16string folded = fold_name(name);
        if (folded.compare(0, kMachine.size(), kMachine) != 0 ||
            (folded.size() > kMachine.size() && folded[kMachine.size()] != u'\\'))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *path = std::u16string(name.substr(std::min(name.size(), kMachine.size() + 1)));
    }
    std::vector<std::u16string_view> components;
    // Checked here because a later find would return null for an empty component just as it does
    // for a missing key.
    if (!split_key_path(*path, &components)) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

// Each open gets a handle of its own, even for the same key. With the counter at 8 the handle is
// 0x80000008 and the counter moves to 12.
HANDLE open_handle(KernelState& k, const std::u16string& path, ACCESS_MASK access) {
    uintptr_t handle = 0x80000000u | k.next_kernel_handle;
    k.next_kernel_handle += 4;
    k.key_handles[handle] = {path, access};
    return reinterpret_cast<HANDLE>(handle);
}

// The key of an open handle with the access the call needs, or a status.
NTSTATUS key_of(KernelState& k, HANDLE handle, ACCESS_MASK access, RegistryCall call, RegistryKey** key) {
    auto it = k.key_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == k.key_handles.end()) {
        return k.kernel_handles.count(reinterpret_cast<uintptr_t>(handle)) ? STATUS_OBJECT_TYPE_MISMATCH
                                                                           : STATUS_INVALID_HANDLE;
    }
    // Every right the call needs must be in the mask the handle was opened with; KEY_READ, for
    // example, contains KEY_QUERY_VALUE.
    if ((it->second.access & access) != access) return STATUS_ACCESS_DENIED;
    *key = k.registry.find(it->second.path);
    // The path may no longer be in the tree, for instance after set_registry has put another one
    // in its place.
    if (!*key) return STATUS_KEY_DELETED;
    NTSTATUS status;
    if (failing(k, it->second.path, call, &status)) return status;
    return STATUS_SUCCESS;
}

void put(void* buffer, size_t offset, const void* data, size_t size) {
    // An empty vector may give a null data pointer, which memcpy must not get even for 0 bytes.
    if (size) std::memcpy(static_cast<char*>(buffer) + offset, data, size);
}

}  // namespace

// The path is added outside the fixed buffer, so its length does not matter. An unknown handle
// reads like one to \Registry\Machine.
std::string describe_key_handle(const KernelState& k, uintptr_t handle) {
    auto it = k.key_handles.find(handle);
    std::string path = "\\Registry\\Machine";
    if (it != k.key_handles.end() && !it->second.path.empty()) path += "\\" + utf16_to_utf8(it->second.path);
    char text[64];
    std::snprintf(text, sizeof text, "registry key handle 0x%zx of ", static_cast<size_t>(handle));
    return text + path;
}

// ---- The test's side --------------------------------------------------------

std::string Kernel::driver_key(int unit) {
    char number[8];
    // Unit 1 gets 0000 and unit 2 gets 0001. The remainder keeps the number to four digits, so
    // unit 10001 shares 0000 with unit 1.
    std::snprintf(number, sizeof number, "%04d", unit > 0 ? (unit - 1) % 10000 : 0);
    return std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\") +
           number;
}

// Returns a copy of the whole tree, so the caller can read it without the lock and sees no later
// changes.
RegistryTree Kernel::registry() const {
    std::lock_guard lock(state_->m);
    return state_->registry;
}

// Open handles survive the exchange, since they hold paths: each finds its key in the new tree if
// there is one by that path.
void Kernel::set_registry(RegistryTree tree) {
    std::lock_guard lock(state_->m);
    state_->registry = std::move(tree);
}

// Makes the keys that are missing. Access masks and requested failures do not apply on this side,
// and the data is not checked against its type.
void Kernel::set_registry_value(std::string_view key, std::string_view name, ULONG type,
                                std::vector<uint8_t> data) {
    std::lock_guard lock(state_->m);
    RegistryKey* k = state_->registry.create(below_machine(key));
    if (!k) violation("set_registry_value", "a key path with an empty name in it");
    k->set(widen(name), type, std::move(data));
}

void Kernel::set_registry_dword(std::string_view key, std::string_view name, ULONG value) {
    // A REG_DWORD is stored with its lowest byte first: 0x12345678 becomes 78 56 34 12.
    set_registry_value(key, name, REG_DWORD,
                       {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// A missing key and a missing value both give nullopt; registry_key_exists tells them apart.
std::optional<RegistryValue> Kernel::registry_value(std::string_view key, std::string_view name) const {
    std::lock_guard lock(state_->m);
    const RegistryKey* k = state_->registry.find(below_machine(key));
    const RegistryValue* value = k ? k->value(widen(name)) : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

bool Kernel::registry_key_exists(std::string_view key) const {
    std::lock_guard lock(state_->m);
    return state_->registry.find(below_machine(key)) != nullptr;
}

kwo::Status Kernel::load_registry_text(std::string_view text) {
    std::lock_guard lock(state_->m);
    return read_registry_text(text, state_->registry);
}

std::string Kernel::registry_text() const {
    std::lock_guard lock(state_->m);
    return write_registry_text(state_->registry);
}

// Applies to this key alone, not to those below it, and the key need not exist. A later call for
// the same key replaces the entry, so calls of 0 turns the failure off.
void Kernel::fail_registry_key(std::string_view key, NTSTATUS status, unsigned calls) {
    std::lock_guard lock(state_->m);
    state_->registry_failures[fold_name(below_machine(key))] = {status, calls};
}

size_t Kernel::open_registry_keys() const {
    std::lock_guard lock(state_->m);
    return state_->key_handles.size();
}

}  // namespace winsim

using namespace winsim;

// ---- The NT interface -------------------------------------------------------

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    require_passive("ZwOpenKey");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!KeyHandle) violation("ZwOpenKey", "no handle pointer");
    std::u16string path;
    NTSTATUS status = target_path(k, ObjectAttributes, "ZwOpenKey", &path);
    if (!NT_SUCCESS(status)) return status;
    // A requested failure comes before the lookup, so it also takes effect for a key that does not
    // exist.
    if (failing(k, path, kRegistryOpen, &status)) return status;
    if (!k.registry.find(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = open_handle(k, path, DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DevInstRegKey) {
    require_passive("IoOpenDeviceRegistryKey");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!DevInstRegKey) violation("IoOpenDeviceRegistryKey", "no handle pointer");
    auto device = k.devices.find(DeviceObject);
    // plug gives a unit number to PDOs, so a driver that passes its own device object instead is
    // caught here.
    if (device == k.devices.end() || device->second->unit == 0) {
        violation("IoOpenDeviceRegistryKey", "%s is no physical device object",
                  k.describe_device(DeviceObject).c_str());
    }
    if (DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) return STATUS_INVALID_PARAMETER;
    std::u16string path = widen(Kernel::driver_key(device->second->unit));
    NTSTATUS status;
    if (failing(k, path, kRegistryOpen, &status)) return status;
    k.registry.create(path);  // made on first use, as Plug and Play does
    *DevInstRegKey = open_handle(k, path, DesiredAccess);
    return STATUS_SUCCESS;
}

// Makes the last key of the path; the keys above it must exist.
NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    (void)TitleIndex;
    (void)Class;
    (void)CreateOptions;
    require_passive("ZwCreateKey");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!KeyHandle) violation("ZwCreateKey", "no handle pointer");
    std::u16string path;
    NTSTATUS status = target_path(k, ObjectAttributes, "ZwCreateKey", &path);
    if (!NT_SUCCESS(status)) return status;
    if (failing(k, path, kRegistryCreate, &status)) return status;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    if (!k.registry.find(path)) {
        size_t slash = path.rfind(u'\\');
        // Cuts off the last component: SYSTEM\A\B has the parent SYSTEM\A, and SYSTEM alone has
        // the root, whose path is empty.
        RegistryKey* parent = k.registry.find(slash == std::u16string::npos ? u"" : path.substr(0, slash));
        // Must come before the call of create, which would make the missing parents itself.
        if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
        k.registry.create(path);
        disposition = REG_CREATED_NEW_KEY;
    }
    *KeyHandle = open_handle(k, path, DesiredAccess);
    if (Disposition) *Disposition = disposition;
    return STATUS_SUCCESS;
}

// Windows' rules: ResultLength is the size the whole answer needs; a buffer
// that cannot hold the record's fixed part gets STATUS_BUFFER_TOO_SMALL and
// nothing; one that cannot hold the rest gets STATUS_BUFFER_OVERFLOW with the
// fixed part (and of a name as much as fits) and no data.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    require_passive("ZwQueryValueKey");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (!ResultLength) violation("ZwQueryValueKey", "no ResultLength");
    if (Length && !KeyValueInformation)
        violation("ZwQueryValueKey", "a length of %u without a buffer", Length);
    RegistryKey* key;
    NTSTATUS status = key_of(k, KeyHandle, KEY_QUERY_VALUE, kRegistryQuery, &key);
    if (!NT_SUCCESS(status)) return status;
    const RegistryValue* value = key->value(view(ValueName));
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto name_bytes = static_cast<ULONG>(value->name.size() * sizeof(WCHAR));
    auto data_bytes = static_cast<ULONG>(value->data.size());
    ULONG fixed, required, data_offset = 0;
    switch (KeyValueInformationClass) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            required = fixed + name_bytes;
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts at the next multiple of 4 after the name: a fixed part of 20 bytes
            // and a name of 10 end at 30, so the data begins at 32.
            data_offset = (fixed + name_bytes + 3) & ~3u;
            required = data_offset + data_bytes;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            data_offset = fixed;
            // This record carries no name, so a DWORD needs the 12 bytes before Data plus its own
            // 4, 16 in all.
            required = fixed + data_bytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = required;
    // ResultLength is set by now, so a caller that passed too small a buffer learns what to
    // allocate.
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    // The three records begin alike, with a title index of 0 and the type. The slots after that
    // differ by class, and only the first fixed bytes are copied: 12 for the basic and partial
    // records, 20 for the full one.
    ULONG head[5] = {0, value->type};
    // The subtraction cannot wrap, as a buffer shorter than the fixed part has been turned away
    // above.
    ULONG name_fits = std::min(name_bytes, Length - fixed);
    switch (KeyValueInformationClass) {
        case KeyValueBasicInformation:
            head[2] = name_bytes;
            put(KeyValueInformation, 0, head, fixed);
            put(KeyValueInformation, fixed, value->name.data(), name_fits);
            break;
        case KeyValueFullInformation:
            head[2] = data_offset;
            head[3] = data_bytes;
            head[4] = name_bytes;
            put(KeyValueInformation, 0, head, fixed);
            put(KeyValueInformation, fixed, value->name.data(), name_fits);
            break;
        default:
            head[2] = data_bytes;
            put(KeyValueInformation, 0, head, fixed);
            break;
    }
    if (Length < required) return STATUS_BUFFER_OVERFLOW;
    // The basic record ends with its name, which has been copied in full when this point is
    // reached.
    if (KeyValueInformationClass != KeyValueBasicInformation)
        put(KeyValueInformation, data_offset, value->data.data(), data_bytes);
    return STATUS_SUCCESS;
}

// Stores a copy of the bytes, so the caller's buffer is free again on return. The handle needs
// KEY_SET_VALUE, and the type is stored unchecked.
NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                             PVOID Data, ULONG DataSize) {
    (void)TitleIndex;
    require_passive("ZwSetValueKey");
    KernelState& k = ks();
    std::lock_guard lock(k.m);
    if (DataSize && !Data) violation("ZwSetValueKey", "a size of %u without data", DataSize);
    RegistryKey* key;
    NTSTATUS status = key_of(k, KeyHandle, KEY_SET_VALUE, kRegistrySet, &key);
    if (!NT_SUCCESS(status)) return status;
    auto bytes = static_cast<const uint8_t*>(Data);
    // A size of 0 gives an empty value, and Data may then be null.
    key->set(view(ValueName), Type, std::vector<uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}
