// Stands in for the registry side of the settings: loading leaves the block as
// it is (at its defaults), saving writes nothing.
#include "windows/kernel/settings.h"

#include "windows/kernel/standins/recorder.h"

void LoadSettings(SettingsBlock* settings) { RecordStandinCall(StandinCall::LoadSettings, settings); }

void SavePendingSettings(SettingsBlock* settings) {
    RecordStandinCall(StandinCall::SavePendingSettings, settings);
}
