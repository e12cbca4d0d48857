// The driver configuration and the one SettingsBlock that every unit runs with:
// kept in the registry across restarts, read and set by user mode, applied
// only while no stream runs.
#pragma once

#include "windows/kernel/buf_size_table.h"
#include "windows/kernel/platform.h"
#include "windows/kernel/tvkd_ioctl.h"

constexpr DriverConfig kDefaultDriverConfig = {1, 4, 1, 1, 0, 1, 0, 0};
// Words 0..6: what a set or the last stream's stop makes active (MidiInLite
// becomes active only when a unit starts).
constexpr ULONG kAppliedConfigWords = 7;


// The BufSize as an index of the table: a word from outside the range takes
// the nearest end (the settings' own paths keep it in 0..7).
inline LONG BufSizeIndex(LONG bufSize) {
    return bufSize < 0 ? 0 : bufSize >= kBufSizeCount ? kBufSizeCount - 1 : bufSize;
}

// Plain data: the driver's one block is a static object set up by DriverEntry.
// The lock guards the count and both copies, each read and written as a whole.
struct SettingsBlock {
    DriverConfig Active;   // what the units run with
    LONG RunningStreams;   // streams started and not yet stopped, on all units
    DriverConfig Pending;  // the last configuration set or loaded
    KSPIN_LOCK Lock;
};

struct SettingsLink;

// Both configurations at their defaults, no stream running, the lock ready.
void InitializeSettingsBlock(SettingsBlock* settings);

// At a unit's start: the persisted values (defaults where they are missing),
// into both copies unless a stream runs on some unit.
void LoadSettings(SettingsBlock* settings);
// Writes "BufSize2" and "MidiInLite" of the configuration; nothing when the
// keys cannot be opened.
void SaveSettings(const DriverConfig& config);
// SaveSettings of the pending copy.
void SavePendingSettings(SettingsBlock* settings);

// Result bits of a set: bit 0 when the compared words of the active and the
// pending copy differ, bit 1 when their MidiInLite does (as booleans). The
// caller holds the block's lock.
LONG CompareConfig(const SettingsBlock* settings);

// TVKD_IOCTL_GET_CONFIG: the pending copy, Result 1.
NTSTATUS ConfigGet(SettingsBlock* settings, DriverConfigRequest* request);
// TVKD_IOCTL_SET_CONFIG: stores the record as the pending copy, applies it
// when no stream runs, raises the link's configuration-changed notification,
// writes the Result bits and saves. A BufSize outside 0..7 is refused with
// STATUS_INVALID_PARAMETER before anything happens.
NTSTATUS ConfigSet(SettingsLink* link, DriverConfigRequest* request);

// The streaming engine's updates of the running-stream count; the last stop
// applies a pending configuration.
void StreamStarted(SettingsLink* link);
void StreamStopped(SettingsLink* link);
