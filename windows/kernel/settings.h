// The driver configuration and the one SettingsBlock that every unit runs with.
#pragma once

#include "windows/kernel/platform.h"

// Eight 32-bit words, in this order.
struct DriverConfig {
    LONG Option0;
    LONG BufSize;
    LONG Option2;
    LONG PlayAdjustOn;
    LONG PlayAdjust;
    LONG RecAdjustOn;
    LONG RecAdjust;
    LONG MidiInLite;
};

constexpr DriverConfig kDefaultDriverConfig = {1, 4, 1, 1, 0, 1, 0, 0};

// Plain data: the driver's one block is a static object set up by DriverEntry.
struct SettingsBlock {
    DriverConfig Active;   // what the units run with
    LONG RunningStreams;   // streams started and not yet stopped, on all units
    DriverConfig Pending;  // the last configuration set or loaded
    KSPIN_LOCK Lock;       // guards RunningStreams
};

// Both configurations at their defaults, no stream running, the lock ready.
void InitializeSettingsBlock(SettingsBlock* settings);

// Reads the persisted values into the block at a unit's start.
void LoadSettings(SettingsBlock* settings);
// Writes the persisted values of the pending configuration back.
void SavePendingSettings(SettingsBlock* settings);
