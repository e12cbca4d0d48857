/*
 * Runs a set of named threads that share one stop signal and end together. Each started thread has
 * a flag at the same index in a second list, by which spawn joins the threads that are done.
 * close_and_join closes the signal first, so that sleepers return, then takes the threads out
 * under the lock and joins them outside it. Once the list is closed, spawn starts nothing more.
 */
#include "plugin/helpers.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>

#include "kwo/log.h"

namespace kwo_plugin::helpers {

namespace {

constexpr const char* LOG = "kwo_plugin::hub";

using std::chrono::nanoseconds;

}  // namespace

// ---- Signal ----

bool Signal::sleep(nanoseconds d) {
    std::unique_lock g(lock_);
    const auto start = std::chrono::steady_clock::now();
    // A wait longer than the clock can express waits until closed.
    const bool bounded = d < std::chrono::steady_clock::time_point::max() - start;
    const auto deadline = bounded ? start + d : std::chrono::steady_clock::time_point::max();
    // A wake-up with the signal still open, such as a spurious one, goes back to waiting for the
    // same deadline, so it neither ends nor lengthens the sleep.
    while (!closed_) {
        if (!bounded) {
            wake_.wait(g);
            continue;
        }
        if (wake_.wait_until(g, deadline) == std::cv_status::timeout) break;
    }
    return !closed_;
}

void Signal::close() {
    {
        std::lock_guard g(lock_);
        closed_ = true;
    }
    wake_.notify_all();
}

bool Signal::closed() {
    std::lock_guard g(lock_);
    return closed_;
}

// ---- Helpers ----

bool Helpers::spawn(const char* name, std::function<void()> body) {
    // Owned here until the thread has started, so that a body left unstarted
    // is dropped after the list lock is released.
    auto task = std::make_unique<std::function<void()>>(std::move(body));
    std::array<char, 16> thread_name{};
    // The last byte stays zero as the terminator: of a 20-byte name the first 15 bytes are kept.
    std::memcpy(thread_name.data(), name, std::min<size_t>(std::strlen(name), thread_name.size() - 1));

    std::lock_guard g(lock_);
    if (closed_) return false;
    for (size_t i = 0; i < threads_.size();) {
        // A set flag means the body has run and been destroyed, so this join is short although
        // lock_ is held. A thread that calls spawn from its own body still has its flag unset and
        // is not joined here.
        if (finished_[i]->load(std::memory_order_acquire)) {
            if (threads_[i].joinable()) threads_[i].join();
            threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
            finished_.erase(finished_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    finished_.reserve(finished_.size() + 1);  // nothing can fail once the thread runs
    std::function<void()>* run = task.get();
    try {
        // Captures no `this`: a thread that close_and_join detached may outlive the Helpers
        // object.
        threads_.emplace_back([run, finished, thread_name] {
            pthread_setname_np(pthread_self(), thread_name.data());
            std::unique_ptr<std::function<void()>> owned(run);
            try {
                (*owned)();
            } catch (const std::exception& e) {
                KWO_WARN(LOG, "the %s thread ended with an exception: %s", thread_name.data(), e.what());
            } catch (...) {
                KWO_WARN(LOG, "the %s thread ended with an exception", thread_name.data());
            }
            // The body's captures go before the flag is set; otherwise a slow destructor could
            // still be running while spawn joins under lock_.
            owned.reset();
            finished->store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        KWO_WARN(LOG, "the %s thread did not start: %s", thread_name.data(), e.what());
        return false;
    }
    task.release();  // the thread owns it now
    finished_.push_back(std::move(finished));
    return true;
}

void Helpers::close_and_join() {
    signal_->close();
    std::vector<std::thread> taken;
    {
        std::lock_guard g(lock_);
        closed_ = true;
        // Joining under lock_ would deadlock with a helper that is itself waiting for it in spawn.
        taken.swap(threads_);
        finished_.clear();
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : taken) {
        if (!t.joinable()) continue;
        // A helper that ends up stopping the hub never waits for itself.
        if (t.get_id() == self)
            t.detach();
        else
            t.join();
    }
}

size_t Helpers::count() {
    std::lock_guard g(lock_);
    return threads_.size();
}

size_t Helpers::running() {
    std::lock_guard g(lock_);
    return static_cast<size_t>(std::count_if(finished_.begin(), finished_.end(),
                                             [](const auto& f) { return !f->load(std::memory_order_acquire); }));
}

}  // namespace kwo_plugin::helpers
