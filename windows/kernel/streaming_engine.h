// The unit's streaming engine.
#pragma once

#include "windows/kernel/platform.h"
#include "windows/kernel/worker_thread.h"

struct DeviceContext;
struct SettingsLink;
struct UsbEndpoint;

// The device's count of clients that hold the 1 ms timer resolution.
struct TimerResolutionCounter {
    KSPIN_LOCK Lock;
    LONG Users;
};

// Streaming commands.
constexpr LONG kStreamStart = 0;
constexpr LONG kStreamStop = 1;
constexpr LONG kStreamReset = 2;
// Lifecycle commands.
constexpr LONG kPowerUp = 0;
constexpr LONG kPowerDown = 1;
constexpr LONG kRemoved = 2;
constexpr LONG kTerminate = 3;
// Power states.
constexpr LONG kPowered = 0;
constexpr LONG kPoweredDown = 1;
constexpr LONG kPowerRemoved = 2;

class StreamingEngine {
  public:
    virtual void RequestResynchronisation();
    // Called by a pipe's completion when a transfer failed.
    virtual void TransferError();
    virtual LONG HandleStreamingCommand(LONG code);
    virtual LONG HandleLifecycleCommand(LONG code);
    virtual void HandleResynchronisation();

    // Construction at the unit's start; the worker's events are initialised, its
    // thread is not started.
    void Initialize(UsbEndpoint* playback, UsbEndpoint* capture, SettingsLink* config,
                    TimerResolutionCounter* timerResolution, LONG unitIndex);

    SettingsLink* Config;
    DeviceContext* Device;
    UsbEndpoint* PlaybackEndpoint;
    UsbEndpoint* CaptureEndpoint;
    TimerResolutionCounter* TimerResolution;
    LONG UnitIndex;
    WorkerThread Worker;
    LONG StreamingCommand;
    LONG StreamingResult;
    LONG LifecycleCommand;
    LONG LifecycleResult;
    LONG Running;
    LONG PowerState;
};

// The engine's streaming transfer contexts.
BOOLEAN AllocateStreamingTransfers(StreamingEngine* engine);
