#pragma once
// Allocation counting for the audio-thread tests: this executable replaces
// the global operator new and delete and interposes the malloc family, and
// counts the calls a thread makes while it has counting on; other threads
// (an instance's helpers) are not counted. Plain builds only: a sanitizer
// brings allocators of its own.
#include <atomic>
#include <cstdint>

namespace no_alloc {

struct Counter {
    std::atomic<uint64_t> news{0};     // operator new, every form
    std::atomic<uint64_t> mallocs{0};  // malloc, calloc, realloc, the aligned forms
    std::atomic<uint64_t> frees{0};    // operator delete and free of a non-null pointer
    uint64_t total() const { return news + mallocs + frees; }
};
extern Counter counter;

// Counting on or off for the calling thread.
void set_counting(bool on);

// Counts for the length of a scope.
struct Counting {
    Counting() {
        counter.news = 0;
        counter.mallocs = 0;
        counter.frees = 0;
        set_counting(true);
    }
    ~Counting() { set_counting(false); }
};

}  // namespace no_alloc
