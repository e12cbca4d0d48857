/*
 * Keeps an active and a pending copy of the driver configuration and moves values between them,
 * the registry and user-mode requests. A set always replaces the pending copy, but reaches the
 * active one at once only while no stream runs; otherwise the stop of the last stream carries it
 * over. Both copies and the stream count change under one spin lock, so registry calls, which need
 * PASSIVE_LEVEL, work on local copies outside it. InitializeSettingsBlock must run before anything
 * takes that lock.
 */
#include "windows/kernel/settings.h"

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"

namespace {

// The settings' key below the service key, and its two values.
const WCHAR kParametersKey[] = TVKD_TEXT("Parameters");
const WCHAR kCommonKey[] = TVKD_TEXT("Common");
const WCHAR kBufSizeValue[] = TVKD_TEXT("BufSize2");
const WCHAR kMidiInLiteValue[] = TVKD_TEXT("MidiInLite");

constexpr LONG kMaxBufSize = kBufSizeCount - 1;

// Holds the block's spin lock for a scope, at DISPATCH_LEVEL, and restores the saved IRQL at its
// end. The lock is not recursive, so a function that takes it must not be called inside such a
// scope.
class SettingsLock {
  public:
    explicit SettingsLock(SettingsBlock* settings) : settings_(settings) {
        KeAcquireSpinLock(&settings_->Lock, &irql_);
    }
    ~SettingsLock() { KeReleaseSpinLock(&settings_->Lock, irql_); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

  private:
    SettingsBlock* settings_;
    KIRQL irql_;
};

// Treats the configuration as an array of int32 words starting at Option0, so the order of the
// fields matters: words 0 to 6 are copied and MidiInLite keeps its active value. The caller holds
// the lock.
void CopyAppliedWords(SettingsBlock* settings) {
    int32_t* active = &settings->Active.Option0;
    const int32_t* pending = &settings->Pending.Option0;
    for (ULONG i = 0; i < kAppliedConfigWords; ++i) {
        active[i] = pending[i];
    }
}

NTSTATUS OpenKey(HANDLE* key, HANDLE parent, PCWSTR name, BOOLEAN create) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle does not depend on the process in whose context the code happens to run, and
    // user mode cannot use it.
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    if (!create) {
        return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
    }
    ULONG disposition;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// The settings' key, Parameters\Common below the service key, created where
// it is missing; null without the registry path copy or when a key can be
// neither opened nor created.
HANDLE OpenSettingsKey() {
    PCWSTR servicePath = TvkdDriverState().RegistryPath;
    if (!servicePath) {
        return nullptr;
    }
    HANDLE service = nullptr;
    if (!NT_SUCCESS(OpenKey(&service, nullptr, servicePath, FALSE))) {
        return nullptr;
    }
    HANDLE parameters = nullptr;
    // One level at a time, because ZwCreateKey does not create missing intermediate keys. A
    // parent's handle can be closed as soon as the child is open; the caller closes the returned
    // one.
    NTSTATUS status = OpenKey(&parameters, service, kParametersKey, TRUE);
    ZwClose(service);
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    HANDLE common = nullptr;
    status = OpenKey(&common, parameters, kCommonKey, TRUE);
    ZwClose(parameters);
    return NT_SUCCESS(status) ? common : nullptr;
}

// A value whose data is exactly four bytes, whatever its type; FALSE for one
// that is missing or longer or shorter.
BOOLEAN ReadWord(HANDLE key, PCWSTR name, ULONG* word) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Room for the fixed part, the name, the data's alignment and four bytes:
    // longer data does not fit and is answered with STATUS_BUFFER_OVERFLOW.
    alignas(8)
        UCHAR buffer[sizeof(KEY_VALUE_FULL_INFORMATION) + sizeof(kMidiInLiteValue) + 8 + sizeof(ULONG)];
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, sizeof buffer, &length);
    if (!NT_SUCCESS(status)) {
        return FALSE;
    }
    const auto* information = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer);
    // The length is checked against four first, so that the subtraction in the offset test cannot
    // wrap around.
    if (information->DataLength != sizeof(ULONG) || length > sizeof buffer || length < sizeof(ULONG) ||
        information->DataOffset > length - sizeof(ULONG)) {
        return FALSE;
    }
    RtlCopyMemory(word, buffer + information->DataOffset, sizeof(ULONG));
    return TRUE;
}

void WriteWord(HANDLE key, PCWSTR name, ULONG word) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &word, sizeof word);
}

}  // namespace

void InitializeSettingsBlock(SettingsBlock* settings) {
    settings->Active = kDefaultDriverConfig;
    settings->Pending = kDefaultDriverConfig;
    settings->RunningStreams = 0;
    KeInitializeSpinLock(&settings->Lock);
}

void LoadSettings(SettingsBlock* settings) {
    DriverConfig loaded = kDefaultDriverConfig;
    if (HANDLE key = OpenSettingsKey()) {
        ULONG word = 4;
        if (!ReadWord(key, kBufSizeValue, &word)) {
            word = 4;
        }
        // Only the low 16 bits count, so the value cannot be negative and needs just the upper
        // limit: 0x10003 gives 3, while 9 is cut to 7.
        LONG bufSize = static_cast<LONG>(word & 0xFFFF);
        loaded.BufSize = bufSize > kMaxBufSize ? kMaxBufSize : bufSize;
        if (!ReadWord(key, kMidiInLiteValue, &word)) {
            // The variable still holds the word read for BufSize, so a failed read must reset it.
            word = 0;
        }
        loaded.MidiInLite = static_cast<LONG>(word & 0xFFFF);
        ZwClose(key);
    }
    SettingsLock lock(settings);
    // With a stream running on some unit both copies stay as they are, so a pending set is not
    // lost either.
    if (settings->RunningStreams > 0) {
        return;
    }
    settings->Active = loaded;
    settings->Pending = loaded;
}

void SaveSettings(const DriverConfig& config) {
    HANDLE key = OpenSettingsKey();
    if (!key) {
        return;
    }
    // Just these two values persist; the other words return to their defaults at the next load
    // that is applied.
    WriteWord(key, kBufSizeValue, static_cast<ULONG>(config.BufSize) & 0xFFFF);
    WriteWord(key, kMidiInLiteValue, config.MidiInLite ? 1 : 0);
    ZwClose(key);
}

void SavePendingSettings(SettingsBlock* settings) {
    DriverConfig pending;
    {
        SettingsLock lock(settings);
        pending = settings->Pending;
    }
    SaveSettings(pending);
}

// An adjust value counts only while its pending switch is on: with both switches off, 3 against 5
// is no difference. Option0 and MidiInLite are compared as booleans, so 1 equals 2.
LONG CompareConfig(const SettingsBlock* settings) {
    const DriverConfig& active = settings->Active;
    const DriverConfig& pending = settings->Pending;
    bool equal = active.PlayAdjustOn == pending.PlayAdjustOn &&
                 (!pending.PlayAdjustOn || active.PlayAdjust == pending.PlayAdjust) &&
                 active.RecAdjustOn == pending.RecAdjustOn &&
                 (!pending.RecAdjustOn || active.RecAdjust == pending.RecAdjust) &&
                 active.BufSize == pending.BufSize && !active.Option0 == !pending.Option0;
    LONG result = equal ? 0 : 1;
    if (!active.MidiInLite != !pending.MidiInLite) {
        result |= 2;
    }
    return result;
}

NTSTATUS ConfigGet(SettingsBlock* settings, DriverConfigRequest* request) {
    DriverConfig pending;
    {
        SettingsLock lock(settings);
        pending = settings->Pending;
    }
    request->Config = pending;
    request->Result = 1;
    return STATUS_SUCCESS;
}

NTSTATUS ConfigSet(SettingsLink* link, DriverConfigRequest* request) {
    DriverConfig config = request->Config;
    // An unranged BufSize would later index kBufSizeTable out of its bounds.
    if (config.BufSize < 0 || config.BufSize > kMaxBufSize) {
        return STATUS_INVALID_PARAMETER;
    }
    SettingsBlock* settings = link->Settings;
    LONG result;
    {
        SettingsLock lock(settings);
        settings->Pending = config;
        if (settings->RunningStreams <= 0) {
            CopyAppliedWords(settings);
        }
        // Compared after the copy, so bit 0 stays clear when the set was applied at once. A
        // MidiInLite changed from 0 to 1 with no stream running still gives 2, since that word is
        // not copied.
        result = CompareConfig(settings);
    }
    // Called with the lock released, as is the save below, which takes the lock again itself.
    link->ConfigurationChanged();
    request->Result = result;
    SavePendingSettings(settings);
    return STATUS_SUCCESS;
}

void StreamStarted(SettingsLink* link) {
    SettingsLock lock(link->Settings);
    ++link->Settings->RunningStreams;
}

void StreamStopped(SettingsLink* link) {
    SettingsBlock* settings = link->Settings;
    LONG result;
    {
        SettingsLock lock(settings);
        --settings->RunningStreams;
        // Must come before the copy, which would make the compared words equal and hide that a
        // configuration was waiting.
        result = CompareConfig(settings);
        if (settings->RunningStreams <= 0) {
            CopyAppliedWords(settings);
        }
    }
    if (result == 1) {
        link->ConfigurationChanged();
    }
}
