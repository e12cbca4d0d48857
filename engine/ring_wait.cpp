/*
 * Puts the ring's producer to sleep on its bell word and lets the consumer's pop end that sleep.
 * On Linux each side is one futex call on the word itself; elsewhere the sleeper polls the word. A
 * return says nothing about the ring's fill, so the caller checks that and its own deadline again
 * in a loop.
 */
#include <thread>

#include "engine/ring.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace kwo_engine::ring_detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the word is the futex word");

#ifdef __linux__

// The kernel sleeps only if the word still equals `seen`, so a bell rung between the caller's load
// and this call is not missed.
void sleep_on(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return;
    timespec t{};
    // The futex timeout is relative: 1.5 s becomes 1 s and 500,000,000 ns.
    t.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    // A wake, a changed word or a signal ends it early; the caller looks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
}

void wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#else

// Elsewhere the producer looks again every half millisecond.
void sleep_on(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (word.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(timeout, std::chrono::microseconds(500)));
}

// Nothing to do here: the poll ends on the changed word itself.
void wake(std::atomic<uint32_t>&) {}

#endif

}  // namespace kwo_engine::ring_detail
