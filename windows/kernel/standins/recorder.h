// The steps that stand in for parts of the driver not built yet report every
// call here, so that tests see which ran, in which order and on what, and can
// make the steps that may fail fail. Without a recorder (the driver image) no
// step fails.
#pragma once

#include "windows/kernel/platform.h"

// No step stands in at present.
enum class StandinCall : LONG {};

// subject: the record the call works on (device, transport, engine, settings);
// argument: the call's number (a command code, an interface number), else 0.
// Answers TRUE to make a step that can fail fail.
using StandinRecorder = BOOLEAN (*)(PVOID cookie, StandinCall call, PVOID subject, LONG argument);

// Installs the recorder (null removes it). Set before the driver loads.
void SetStandinRecorder(StandinRecorder recorder, PVOID cookie);

// Reports one call; TRUE when the recorder wants the step to fail.
BOOLEAN RecordStandinCall(StandinCall call, PVOID subject, LONG argument = 0);
