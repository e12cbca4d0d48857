#pragma once
// A lock-free ring for one producer thread and one consumer thread.
//
//   auto [producer, consumer] = make_spsc_ring<Frame>(44'300);
//   producer.push_bulk(frames);          // producer's thread
//   consumer.pop_bulk(std::span(out));   // consumer's thread
//
// The ring holds exactly the capacity asked for. Each end is move-only and
// owned by one thread at a time; the ends share the storage, which lives as
// long as either end. The write position is published with release and read
// with acquire (and the other way round for the read position), each on its own
// cache line, and each end keeps a cached copy of the other end's position so
// that a bulk operation touches the shared line at most once.
//
// The producer can rest until the consumer has taken enough:
//
//   producer.wait_below(goal, 20ms);     // back once fewer than goal are held
//
// The consumer's pop wakes it only while it waits and only once the ring has
// fallen below what it waits for, so a consumer that pops often wakes it at
// most once per wait; waking is one system call that never blocks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace kwo_engine {

namespace ring_detail {

inline constexpr size_t CACHE_LINE = 64;

// Sleeps while `word` still holds `seen`, for at most `timeout` (ring_wait.cpp).
void sleep_on(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds timeout);
// Wakes the one thread sleeping on `word`, if any.
void wake(std::atomic<uint32_t>& word);

template <class T>
struct Core {
    explicit Core(size_t cap) : capacity(cap), slots(std::make_unique<T[]>(cap == 0 ? 1 : cap)) {}

    // Positions count every element ever pushed or popped; slot = position % capacity.
    alignas(CACHE_LINE) std::atomic<uint64_t> write{0};
    alignas(CACHE_LINE) std::atomic<uint64_t> read{0};
    alignas(CACHE_LINE) const size_t capacity;
    std::unique_ptr<T[]> slots;
    // While the producer waits: the fill it waits for the ring to fall under
    // (0 when it does not wait), and the word it sleeps on.
    alignas(CACHE_LINE) std::atomic<uint64_t> waiting_below{0};
    std::atomic<uint32_t> bell{0};
};

}  // namespace ring_detail

template <class T>
class SpscProducer {
  public:
    SpscProducer() = default;
    explicit SpscProducer(std::shared_ptr<ring_detail::Core<T>> core) : core_(std::move(core)) {}
    SpscProducer(SpscProducer&&) noexcept = default;
    SpscProducer& operator=(SpscProducer&&) noexcept = default;
    SpscProducer(const SpscProducer&) = delete;
    SpscProducer& operator=(const SpscProducer&) = delete;

    size_t capacity() const { return core_->capacity; }

    // Room for this many more elements (at least; the consumer may free more).
    size_t free_space() {
        read_cache_ = core_->read.load(std::memory_order_acquire);
        return core_->capacity - static_cast<size_t>(write_ - read_cache_);
    }

    bool push(const T& value) { return push_bulk(std::span<const T>(&value, 1)) == 1; }

    // Pushes as many leading elements as fit; returns how many.
    size_t push_bulk(std::span<const T> values) {
        const size_t cap = core_->capacity;
        size_t room = cap - static_cast<size_t>(write_ - read_cache_);
        if (room < values.size()) room = free_space();
        const size_t n = std::min(room, values.size());
        if (n == 0) return 0;
        const size_t start = static_cast<size_t>(write_ % cap);
        const size_t first = std::min(n, cap - start);
        std::copy_n(values.data(), first, core_->slots.get() + start);
        std::copy_n(values.data() + first, n - first, core_->slots.get());
        write_ += n;
        core_->write.store(write_, std::memory_order_release);
        return n;
    }

    // Rests until the ring holds fewer than `fill` elements, or for
    // `timeout`; true when it holds fewer on return (a fill of 0 rests the
    // whole time). With `wake_below` (1 to `fill`) the consumer's pop ends
    // the rest only once the ring holds fewer than that; until then the rest
    // lasts its time.
    bool wait_below(size_t fill, std::chrono::nanoseconds timeout, size_t wake_below = SIZE_MAX) {
        wake_below = std::clamp<size_t>(wake_below, fill == 0 ? 0 : 1, fill);
        ring_detail::Core<T>& c = *core_;
        auto below = [&] { return write_ - c.read.load(std::memory_order_acquire) < fill; };
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const uint32_t seen = c.bell.load(std::memory_order_acquire);
            c.waiting_below.store(wake_below, std::memory_order_relaxed);
            // Against the consumer's fence: either it sees the wait, or the
            // wait sees its pop.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (below()) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            ring_detail::sleep_on(c.bell, seen, until - now);
        }
        c.waiting_below.store(0, std::memory_order_relaxed);
        return below();
    }

    explicit operator bool() const { return core_ != nullptr; }

  private:
    std::shared_ptr<ring_detail::Core<T>> core_;
    uint64_t write_ = 0;       // own position, the only writer
    uint64_t read_cache_ = 0;  // last seen consumer position
};

template <class T>
class SpscConsumer {
  public:
    SpscConsumer() = default;
    explicit SpscConsumer(std::shared_ptr<ring_detail::Core<T>> core) : core_(std::move(core)) {}
    SpscConsumer(SpscConsumer&&) noexcept = default;
    SpscConsumer& operator=(SpscConsumer&&) noexcept = default;
    SpscConsumer(const SpscConsumer&) = delete;
    SpscConsumer& operator=(const SpscConsumer&) = delete;

    size_t capacity() const { return core_->capacity; }

    // Elements ready to pop (at least; the producer may add more). One acquire load.
    size_t available() {
        write_cache_ = core_->write.load(std::memory_order_acquire);
        return static_cast<size_t>(write_cache_ - read_);
    }

    std::optional<T> pop() {
        T value;
        if (pop_bulk(std::span<T>(&value, 1)) == 0) return std::nullopt;
        return value;
    }

    // Pops up to out.size() elements in order; returns how many. When a
    // preceding available() already promised them, the producer's position is
    // not read again.
    size_t pop_bulk(std::span<T> out) {
        const size_t cap = core_->capacity;
        size_t ready = static_cast<size_t>(write_cache_ - read_);
        if (ready < out.size()) ready = available();
        const size_t n = std::min(ready, out.size());
        if (n == 0) return 0;
        const size_t start = static_cast<size_t>(read_ % cap);
        const size_t first = std::min(n, cap - start);
        std::copy_n(core_->slots.get() + start, first, out.data());
        std::copy_n(core_->slots.get(), n - first, out.data() + first);
        read_ += n;
        core_->read.store(read_, std::memory_order_release);
        wake_producer();
        return n;
    }

    explicit operator bool() const { return core_ != nullptr; }

  private:
    // Wakes a producer that waits for fewer elements than are now held.
    void wake_producer() {
        ring_detail::Core<T>& c = *core_;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t below = c.waiting_below.load(std::memory_order_relaxed);
        if (below == 0 || c.write.load(std::memory_order_acquire) - read_ >= below) return;
        if (c.waiting_below.exchange(0, std::memory_order_relaxed) == 0) return;
        c.bell.fetch_add(1, std::memory_order_release);
        ring_detail::wake(c.bell);
    }

    std::shared_ptr<ring_detail::Core<T>> core_;
    uint64_t read_ = 0;         // own position, the only writer
    uint64_t write_cache_ = 0;  // last seen producer position
};

template <class T>
struct SpscRing {
    SpscProducer<T> producer;
    SpscConsumer<T> consumer;
};

// A ring of exactly `capacity` elements (a capacity of 0 never accepts one).
template <class T>
SpscRing<T> make_spsc_ring(size_t capacity) {
    auto core = std::make_shared<ring_detail::Core<T>>(capacity);
    return {SpscProducer<T>(core), SpscConsumer<T>(core)};
}

}  // namespace kwo_engine
