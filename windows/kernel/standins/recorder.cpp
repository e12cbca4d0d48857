#include "windows/kernel/standins/recorder.h"

namespace {
// Set by tests before the driver loads and read by the driver's threads after.
StandinRecorder Recorder;
PVOID RecorderCookie;
}  // namespace

void SetStandinRecorder(StandinRecorder recorder, PVOID cookie) {
    Recorder = recorder;
    RecorderCookie = cookie;
}

BOOLEAN RecordStandinCall(StandinCall call, PVOID subject, LONG argument) {
    return Recorder ? Recorder(RecorderCookie, call, subject, argument) : FALSE;
}
