#pragma once
// kwo-testhost's helpers shared by the subcommands and both host sides: the
// threads each instance owns, the real-time counting of the preloaded
// interposer, WAV writing, real-time pacing and the note list.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testhost {

// A thread that runs what it is handed, one call at a time: an instance's
// main thread or its audio thread.
class Worker {
  public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `task` on the thread and waits for it (directly when called there).
    void run(const std::function<void()>& task);
    template <class F>
    auto call(F&& f) -> decltype(f()) {
        if constexpr (std::is_void_v<decltype(f())>) {
            run(f);
        } else {
            std::optional<decltype(f())> result;
            run([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }
    std::thread::id id() const { return id_; }
    bool here() const { return std::this_thread::get_id() == id_; }

  private:
    void loop();
    std::mutex lock_;
    std::condition_variable wake_;
    const std::function<void()>* task_ = nullptr;
    bool stop_ = false;
    std::thread::id id_;
    std::thread thread_;
};

// The counting of kwo-rt-interposer, when it is preloaded: the calls made
// between enter() and leave() on a thread are counted by kind.
namespace rt {
enum Kind { Alloc, Lock, Wait, Thread, Sleep, Open, KINDS };
bool available();
void enter();
void leave();
void clear();
// Empty when nothing was counted since clear(), else what was.
std::string report();
}  // namespace rt

// ---- notes and audio ----

// One note of a render: START:KEY:VELOCITY:LENGTH (seconds, 0-127, 1-127, seconds).
struct NoteSpec {
    double start = 0;
    int key = 60;
    int velocity = 100;
    double length = 0.5;
};
// A comma-separated list of notes; none when one of them does not parse.
std::optional<std::vector<NoteSpec>> parse_notes(std::string_view list);
// A comma-separated list of unsigned numbers.
std::optional<std::vector<uint32_t>> parse_numbers(std::string_view list);

// 32-bit float stereo WAV, written whole.
bool write_wav(const std::string& path, double rate, const std::vector<float>& left,
               const std::vector<float>& right, std::string& error);

// Blocks paced against real time: wait() returns when the block after the
// `frames` handed so far is due.
class Pacer {
  public:
    explicit Pacer(double rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
    void wait(uint64_t frames);

  private:
    double rate_;
    std::chrono::steady_clock::time_point start_;
};

// The host number of a parameter id text (FNV-1a of its bytes, bit 31 clear).
uint32_t host_id_of(std::string_view id);

// The state document with its "buffer" field set to `name`.
std::string with_buffer(const std::string& document, const std::string& name);

}  // namespace testhost
