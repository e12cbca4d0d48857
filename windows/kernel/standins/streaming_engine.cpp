// Stands in for the streaming engine of a unit without streams: no transfer
// contexts, and its command handlers answer as for an engine that never
// starts a stream. The worker that runs them is the real one.
#include "windows/kernel/streaming_engine.h"

#include "windows/kernel/standins/recorder.h"

void StreamingEngine::Initialize(UsbEndpoint* playback, UsbEndpoint* capture, SettingsLink* config,
                                 TimerResolutionCounter* timerResolution, LONG unitIndex) {
    Config = config;
    Device = nullptr;
    PlaybackEndpoint = playback;
    CaptureEndpoint = capture;
    TimerResolution = timerResolution;
    UnitIndex = unitIndex;
    Worker.Initialize();
    StreamingCommand = 0;
    StreamingResult = 0;
    LifecycleCommand = 0;
    LifecycleResult = 0;
    Running = 0;
    PowerState = kPowered;
}

void StreamingEngine::RequestResynchronisation() {
    KeSetEvent(&Worker.ResynchroniseEvent, IO_NO_INCREMENT, FALSE);
}

void StreamingEngine::TransferError() {}

LONG StreamingEngine::HandleStreamingCommand(LONG code) {
    RecordStandinCall(StandinCall::StreamingCommand, this, code);
    switch (code) {
        case kStreamStop:
        case kStreamReset:
            return 1;
        default:  // a start, and any other code
            return 0;
    }
}

LONG StreamingEngine::HandleLifecycleCommand(LONG code) {
    RecordStandinCall(StandinCall::LifecycleCommand, this, code);
    switch (code) {
        case kPowerUp:
            PowerState = kPowered;
            return 1;
        case kPowerDown:
            PowerState = kPoweredDown;
            return 1;
        case kRemoved:
            PowerState = kPowerRemoved;
            return 1;
        case kTerminate:
            PowerState = kPowerRemoved;
            return 0;
        default:
            return 0;
    }
}

void StreamingEngine::HandleResynchronisation() { RecordStandinCall(StandinCall::Resynchronise, this); }

BOOLEAN AllocateStreamingTransfers(StreamingEngine* engine) {
    return !RecordStandinCall(StandinCall::AllocateStreamingTransfers, engine);
}
