#include "windows/kernel/settings.h"

void InitializeSettingsBlock(SettingsBlock* settings) {
    settings->Active = kDefaultDriverConfig;
    settings->Pending = kDefaultDriverConfig;
    settings->RunningStreams = 0;
    KeInitializeSpinLock(&settings->Lock);
}
