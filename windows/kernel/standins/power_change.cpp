// Stands in for the power transitions: the new state is only stored.
#include "windows/kernel/adapter_power.h"
#include "windows/kernel/standins/recorder.h"

void NTAPI AdapterPowerManagement::PowerChangeState(POWER_STATE newState) {
    RecordStandinCall(StandinCall::PowerChangeState, Device, newState.DeviceState);
    CurrentState = newState.DeviceState;
}
