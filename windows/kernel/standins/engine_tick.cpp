// Stands in for the engine's work in each timer tick until the streaming
// engine has clients and a stream watchdog: nothing to do.
#include "windows/kernel/engine_timer.h"

void EngineTick(DeviceContext*) {}
