#pragma once
// The worker's start record: the receiving ends of the two channels, the
// worker's ends of the audio port's rings, the shared record and the stop
// flag. Engine::start builds it; the worker body takes it whole.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/audio_port.h"
#include "engine/channel.h"
#include "engine/ring.h"
#include "engine/shared.h"

namespace kwo_engine::engine {

// What the worker thread receives.
struct WorkerStart {
    Receiver<PanelInput> panel;
    Receiver<StateRequest> requests;
    Config config;
    SpscConsumer<StereoFrame> input;
    SpscConsumer<TimedMidi> midi;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::atomic<bool>> stop;
    SpscProducer<StereoFrame> output;
    uint64_t ring_capacity = 0;
    // The configuration's interactive_worker, for the body's first step.
    bool interactive_worker = false;
};

}  // namespace kwo_engine::engine
