#pragma once
// An unbounded channel for many senders and one receiver.
//
//   auto [tx, rx] = make_channel<Message>();
//   tx.send(m);                  // false once the receiver is gone
//   auto got = rx.try_recv();    // a message, Empty, or Closed once every sender is gone
//
// Senders are copyable (each copy counts as a sender); the receiver is move-only.
// Dropping the receiver drops the messages still queued. Sending never blocks;
// it takes a short lock and may allocate, so it is not for the audio thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace kwo_engine {

enum class RecvError { Empty, Timeout, Closed };

namespace channel_detail {

template <class T>
struct Core {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the message; false (the message dropped) when the receiver is gone.
    bool send(T value) {
        if (!core_) return false;
        {
            std::lock_guard g(core_->lock);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return core_ != nullptr; }

  private:
    void attach() {
        if (!core_) return;
        std::lock_guard g(core_->lock);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        bool last;
        {
            std::lock_guard g(core_->lock);
            last = --core_->senders == 0;
        }
        if (last) core_->ready.notify_all();
        core_.reset();
    }

    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next message without waiting: Empty when none is queued, Closed when
    // none is queued and every sender is gone.
    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Closed);
        std::lock_guard g(core_->lock);
        return take_locked();
    }

    // Waits up to `timeout` for a message: Timeout when none came, Closed when
    // every sender went first. A time-out past what the clock can hold waits
    // without limit.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        if (std::chrono::duration<double>(timeout) >=
            std::chrono::duration<double>(Clock::time_point::max() - now))
            return recv();
        if (!core_) return std::unexpected(RecvError::Closed);
        const auto deadline =
            now + std::chrono::ceil<Clock::duration>(std::max(timeout, decltype(timeout)::zero()));
        std::unique_lock g(core_->lock);
        core_->ready.wait_until(g, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
        auto got = take_locked();
        if (!got && got.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
        return got;
    }

    // Waits without limit: a message, or Closed once every sender is gone.
    std::expected<T, RecvError> recv() {
        if (!core_) return std::unexpected(RecvError::Closed);
        std::unique_lock g(core_->lock);
        core_->ready.wait(g, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take_locked();
    }

    explicit operator bool() const { return core_ != nullptr; }

  private:
    std::expected<T, RecvError> take_locked() {
        if (core_->queue.empty())
            return std::unexpected(core_->senders == 0 ? RecvError::Closed : RecvError::Empty);
        T value = std::move(core_->queue.front());
        core_->queue.pop_front();
        return value;
    }
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard g(core_->lock);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
        // `dropped` goes here, outside the lock: its messages may own senders of this channel.
    }

    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel() {
    auto core = std::make_shared<channel_detail::Core<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kwo_engine
