// The engine's work in every tick of the streaming timer, at DISPATCH_LEVEL:
// the wave-out stream's played requests go back, and the watchdog counts the
// ticks the streams have stood stopped by an error; a MIDI direction stopped
// by a failed transfer is tried again after its 100 ticks. Nothing here takes
// the engine's data lock.
#include "windows/kernel/device_context.h"

void EngineTick(DeviceContext* device) {
    StreamingEngine* engine = &device->Engine;
    TickWaveOut(&engine->WaveOutClient);
    StreamWatchdog(engine, TvkdReadUnlocked(&engine->Running));
    TickMidiTransports(device);
}
