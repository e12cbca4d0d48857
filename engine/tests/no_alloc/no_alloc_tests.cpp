// The audio thread's operations never allocate once built. This executable
// replaces the global operator new with a counting one, so it stands alone.
//
// To cover another audio-thread operation, add an entry to audio_operations():
// its setup runs uncounted (build the object there), its call(n) is counted
// for every block size n from 1 to 4,096.
#include <gtest/gtest.h>

// The replacements below pair malloc with free themselves; the compiler only
// sees the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "engine/resample.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

void* counted(size_t n, size_t align) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) n = 1;
    void* p;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(n);
    } else {
        p = std::aligned_alloc(align, (n + align - 1) / align * align);
    }
    return p;
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = counted(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = counted(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
    if (void* p = counted(n, static_cast<size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) {
    if (void* p = counted(n, static_cast<size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace kwo_engine;

constexpr size_t LARGEST_BLOCK = 4'096;

struct AudioOperation {
    std::string name;
    // Builds what the calls use; returns the call for a block of n frames.
    std::function<std::function<void(size_t)>()> setup;
};

// The port over rings whose worker side refills and drains between calls,
// run so that both the full and the short cases occur.
struct PortBench {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>(2'048, 0);
    PortWithEnds p = make_audio_port(44'300, shared);
    std::vector<StereoFrame> frames = std::vector<StereoFrame>(LARGEST_BLOCK, StereoFrame{0.25f, -0.25f});
    uint64_t calls = 0;

    // The worker's share of one call, alternating between plenty and too little.
    void worker_side(size_t n) {
        const size_t want = (calls++ % 3 == 0) ? n / 2 : n + 17;
        size_t fill = p.output.capacity() - p.output.free_space();
        while (fill < want)
            fill += p.output.push_bulk(std::span(frames).first(std::min(want - fill, frames.size())));
        StereoFrame sink[256];
        while (p.input.pop_bulk(sink) > 0) {
        }
        TimedMidi midi[64];
        if (calls % 5 != 0)  // now and then the MIDI ring stays full
            while (p.midi.pop_bulk(midi) > 0) {
            }
    }
};

std::vector<AudioOperation> audio_operations() {
    std::vector<AudioOperation> ops;
    ops.push_back({"AudioPort::pop_frames", [] {
                       auto b = std::make_shared<PortBench>();
                       return std::function<void(size_t)>([b](size_t n) {
                           b->worker_side(n);
                           counting = true;
                           b->p.port.pop_frames(std::span(b->frames).first(n));
                           counting = false;
                       });
                   }});
    ops.push_back({"AudioPort::push_input_frames", [] {
                       auto b = std::make_shared<PortBench>();
                       return std::function<void(size_t)>([b](size_t n) {
                           // Two pushes: the second often meets a full ring.
                           counting = true;
                           b->p.port.push_input_frames(std::span(b->frames).first(n));
                           b->p.port.push_input_frames(std::span(b->frames).first(n));
                           counting = false;
                           if (b->calls++ % 11 == 0) b->worker_side(0);
                       });
                   }});
    ops.push_back({"AudioPort::send_midi", [] {
                       auto b = std::make_shared<PortBench>();
                       return std::function<void(size_t)>([b](size_t n) {
                           const uint8_t msg[4] = {0x90, 60, 100, 0};
                           counting = true;
                           for (size_t i = 0; i < n % 7 + 1; ++i)
                               b->p.port.send_midi(n, std::span(msg, i % 5));  // 0 to 4 bytes
                           counting = false;
                           b->worker_side(0);
                       });
                   }});
    // The converters at a whole-number rate (FFT) and at one that is not (sinc).
    for (double rate : {48'000.0, 44'101.5}) {
        const std::string at = " at " + std::to_string(rate);
        ops.push_back({"HostResampler::render" + at, [rate] {
                           auto b = std::make_shared<PortBench>();
                           auto host =
                               std::make_shared<HostResampler>(*HostResampler::create(LARGEST_BLOCK, rate));
                           return std::function<void(size_t)>([b, host](size_t n) {
                               b->worker_side(n);
                               counting = true;
                               host->render(b->p.port, std::span(b->frames).first(n));
                               counting = false;
                           });
                       }});
        ops.push_back({"InputResampler::push" + at, [rate] {
                           auto b = std::make_shared<PortBench>();
                           auto in =
                               std::make_shared<InputResampler>(*InputResampler::create(LARGEST_BLOCK, rate));
                           return std::function<void(size_t)>([b, in](size_t n) {
                               counting = true;
                               in->push(b->p.port, std::span(b->frames).first(n));
                               counting = false;
                               if (b->calls++ % 11 == 0) b->worker_side(0);
                           });
                       }});
    }
    return ops;
}

TEST(AudioThread, NoOperationAllocatesAfterConstruction) {
    for (const auto& op : audio_operations()) {
        auto call = op.setup();
        allocations = 0;
        for (size_t n = 1; n <= LARGEST_BLOCK; ++n) call(n);
        for (size_t n = LARGEST_BLOCK; n >= 1; --n) call(n);
        EXPECT_EQ(allocations.load(), 0u) << op.name;
    }
}

TEST(AudioThread, TheCounterSeesAnAllocation) {
    allocations = 0;
    counting = true;
    auto v = std::make_unique<std::vector<int>>(10);
    counting = false;
    EXPECT_GE(allocations.load(), 2u);
}

}  // namespace
