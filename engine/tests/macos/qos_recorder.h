#pragma once
// A thread-class backend that records each request (the calling thread's
// name, the class, the relative priority) instead of asking the system, for
// the tests and kwo-macos-probe. One recorder at a time: it installs itself
// for its lifetime and puts the previous backend back.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/qos.h"
#include "kwo/strfmt.h"

namespace qos_test {

struct QosCall {
    std::string thread;
    uint32_t qos_class = 0;
    int relative = 0;
    bool operator==(const QosCall&) const = default;
};

// "NAME 0xCLASS REL".
inline std::string describe(const QosCall& c) {
    return kwo::strfmt("%s 0x%02X %d", c.thread.c_str(), unsigned(c.qos_class), c.relative);
}

inline std::string describe(const std::vector<QosCall>& calls) {
    std::string text;
    for (const QosCall& c : calls) text += describe(c) + "\n";
    return text;
}

inline const QosCall utility(const char* thread) { return {thread, 0x11, 0}; }
inline const QosCall user_interactive(const char* thread) { return {thread, 0x21, 0}; }

class QosRecorder {
  public:
    // `answer` is what every request gets back (0: granted).
    explicit QosRecorder(int answer = 0) {
        Book& b = book();
        std::lock_guard g(b.lock);
        b.calls.clear();
        b.answer = answer;
        previous_ = kwo_engine::qos::set_backend(&record);
    }
    ~QosRecorder() {
        release();
        kwo_engine::qos::set_backend(previous_);
    }
    QosRecorder(const QosRecorder&) = delete;
    QosRecorder& operator=(const QosRecorder&) = delete;

    std::vector<QosCall> calls() {
        Book& b = book();
        std::lock_guard g(b.lock);
        return b.calls;
    }
    // While held, each request is recorded and then waits in the backend
    // until release(): the thread stands at its first step.
    void hold() {
        Book& b = book();
        std::lock_guard g(b.lock);
        b.held = true;
    }
    void release() {
        Book& b = book();
        std::lock_guard g(b.lock);
        b.held = false;
        b.changed.notify_all();
    }
    // Waits until at least `n` calls are in; false on time-out.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        Book& b = book();
        std::unique_lock g(b.lock);
        return b.changed.wait_for(g, timeout, [&] { return b.calls.size() >= n; });
    }

  private:
    struct Book {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<QosCall> calls;
        int answer = 0;
        bool held = false;
    };
    static Book& book() {
        static Book b;
        return b;
    }
    static int record(kwo_engine::qos::QosClass qos_class, int relative) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        Book& b = book();
        std::unique_lock g(b.lock);
        b.calls.push_back({name, static_cast<uint32_t>(qos_class), relative});
        b.changed.notify_all();
        b.changed.wait(g, [&] { return !b.held; });
        return b.answer;
    }
    kwo_engine::qos::Backend previous_ = nullptr;
};

}  // namespace qos_test
