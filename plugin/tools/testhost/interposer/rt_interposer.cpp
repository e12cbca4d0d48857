// kwo-rt-interposer: preloaded into kwo-testhost to count what a thread
// calls while it is flagged as inside an audio call of the plug-in: memory
// allocation, blocking locks and waits, thread creation and joins, sleeps
// and file opens. Every call is forwarded to the next definition
// (dlsym(RTLD_NEXT)); outside a flagged call nothing is counted.
//
// The host finds the control functions below with dlsym(RTLD_DEFAULT); when
// they are absent (the library was not preloaded) it counts nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

// The kinds counted, in the order of kwo_rt_counts().
enum Kind { Alloc, Lock, Wait, Thread, Sleep, Open, KINDS };

__attribute__((tls_model("initial-exec"))) thread_local int inside = 0;
__attribute__((tls_model("initial-exec"))) thread_local int forwarding = 0;
std::atomic<unsigned long> counts[KINDS];
// The first counted call's name, for the report.
std::atomic<const char*> first_name{nullptr};

void count(Kind kind, const char* what) {
    if (inside == 0 || forwarding != 0) return;
    counts[kind].fetch_add(1, std::memory_order_relaxed);
    const char* none = nullptr;
    first_name.compare_exchange_strong(none, what);
}

// While dlsym resolves the allocator it may itself allocate: those requests
// are served from this buffer and never freed.
alignas(std::max_align_t) char bootstrap[8192];
std::size_t bootstrap_used = 0;
bool in_bootstrap(void* p) { return p >= bootstrap && p < bootstrap + sizeof bootstrap; }
void* bootstrap_alloc(std::size_t n) {
    n = (n + 15) & ~std::size_t(15);
    if (bootstrap_used + n > sizeof bootstrap) return nullptr;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += n;
    return p;
}

template <class F>
F next(const char* name, F& slot) {
    if (slot == nullptr) {
        ++forwarding;
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        --forwarding;
    }
    return slot;
}
template <class F>
F next_versioned(const char* name, const char* version, F& slot) {
    if (slot == nullptr) {
        ++forwarding;
        slot = reinterpret_cast<F>(dlvsym(RTLD_NEXT, name, version));
        if (slot == nullptr) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        --forwarding;
    }
    return slot;
}

bool resolving_allocator = false;
using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;

void resolve_allocator() {
    if (real_malloc != nullptr || resolving_allocator) return;
    resolving_allocator = true;
    next("calloc", real_calloc);
    next("realloc", real_realloc);
    next("free", real_free);
    next("malloc", real_malloc);
    resolving_allocator = false;
}

void* plain_malloc(std::size_t n) {
    resolve_allocator();
    if (real_malloc == nullptr) return bootstrap_alloc(n);
    return real_malloc(n);
}

}  // namespace

extern "C" {

// ---- control, for the host ----

__attribute__((visibility("default"))) void kwo_rt_enter() { ++inside; }
__attribute__((visibility("default"))) void kwo_rt_leave() { --inside; }
// Copies the counts of allocation, lock, wait, thread, sleep and open calls
// into `out` (6 entries) and returns the first counted call's name, or null.
__attribute__((visibility("default"))) const char* kwo_rt_counts(unsigned long* out) {
    for (int i = 0; i < KINDS; ++i) out[i] = counts[i].load();
    return first_name.load();
}
__attribute__((visibility("default"))) void kwo_rt_clear() {
    for (auto& c : counts) c.store(0);
    first_name.store(nullptr);
}

// ---- memory ----

void* malloc(size_t n) {
    count(Alloc, "malloc");
    return plain_malloc(n);
}
void* calloc(size_t n, size_t size) {
    resolve_allocator();
    if (real_calloc == nullptr) {
        void* p = bootstrap_alloc(n * size);
        if (p != nullptr) memset(p, 0, n * size);
        return p;
    }
    count(Alloc, "calloc");
    return real_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count(Alloc, "realloc");
    resolve_allocator();
    if (in_bootstrap(p)) {
        void* q = plain_malloc(n);
        if (q != nullptr) memcpy(q, p, n);  // the bootstrap block is at least as long as read here
        return q;
    }
    return real_realloc(p, n);
}
void free(void* p) {
    if (p == nullptr || in_bootstrap(p)) return;
    count(Alloc, "free");
    resolve_allocator();
    real_free(p);
}

// ---- locks and waits ----

int pthread_mutex_lock(pthread_mutex_t* m) {
    static int (*fn)(pthread_mutex_t*);
    count(Lock, "pthread_mutex_lock");
    return next("pthread_mutex_lock", fn)(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    static int (*fn)(pthread_rwlock_t*);
    count(Lock, "pthread_rwlock_rdlock");
    return next("pthread_rwlock_rdlock", fn)(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    static int (*fn)(pthread_rwlock_t*);
    count(Lock, "pthread_rwlock_wrlock");
    return next("pthread_rwlock_wrlock", fn)(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static int (*fn)(pthread_cond_t*, pthread_mutex_t*);
    count(Wait, "pthread_cond_wait");
    return next_versioned("pthread_cond_wait", "GLIBC_2.3.2", fn)(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    static int (*fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    count(Wait, "pthread_cond_timedwait");
    return next_versioned("pthread_cond_timedwait", "GLIBC_2.3.2", fn)(c, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t) {
    static int (*fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    count(Wait, "pthread_cond_clockwait");
    return next("pthread_cond_clockwait", fn)(c, m, clock, t);
}
int sem_wait(sem_t* s) {
    static int (*fn)(sem_t*);
    count(Wait, "sem_wait");
    return next("sem_wait", fn)(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
    static int (*fn)(sem_t*, const struct timespec*);
    count(Wait, "sem_timedwait");
    return next("sem_timedwait", fn)(s, t);
}

// ---- threads ----

int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*start)(void*), void* arg) {
    static int (*fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    count(Thread, "pthread_create");
    return next("pthread_create", fn)(t, a, start, arg);
}
int pthread_join(pthread_t t, void** result) {
    static int (*fn)(pthread_t, void**);
    count(Thread, "pthread_join");
    return next("pthread_join", fn)(t, result);
}

// ---- sleeps ----

int nanosleep(const struct timespec* d, struct timespec* rest) {
    static int (*fn)(const struct timespec*, struct timespec*);
    count(Sleep, "nanosleep");
    return next("nanosleep", fn)(d, rest);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* d, struct timespec* rest) {
    static int (*fn)(clockid_t, int, const struct timespec*, struct timespec*);
    count(Sleep, "clock_nanosleep");
    return next("clock_nanosleep", fn)(clock, flags, d, rest);
}
int usleep(useconds_t us) {
    static int (*fn)(useconds_t);
    count(Sleep, "usleep");
    return next("usleep", fn)(us);
}
unsigned int sleep(unsigned int s) {
    static unsigned int (*fn)(unsigned int);
    count(Sleep, "sleep");
    return next("sleep", fn)(s);
}

// ---- files ----

// The mode argument is there only when the flags create a file.
#define KWO_OPEN_MODE(flags, mode)                                    \
    mode_t mode = 0;                                                  \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
        va_list args;                                                 \
        va_start(args, flags);                                        \
        mode = va_arg(args, mode_t);                                  \
        va_end(args);                                                 \
    }

int open(const char* path, int flags, ...) {
    static int (*fn)(const char*, int, ...);
    KWO_OPEN_MODE(flags, mode)
    count(Open, "open");
    return next("open", fn)(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    static int (*fn)(const char*, int, ...);
    KWO_OPEN_MODE(flags, mode)
    count(Open, "open64");
    return next("open64", fn)(path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
    static FILE* (*fn)(const char*, const char*);
    count(Open, "fopen");
    return next("fopen", fn)(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    static FILE* (*fn)(const char*, const char*);
    count(Open, "fopen64");
    return next("fopen64", fn)(path, mode);
}

}  // extern "C"

// ---- C++ allocation: counted as such, served by the allocator ----

namespace {
// Counted once as `what`; the allocation inside is not counted again.
void* allocate(std::size_t n, const char* what) {
    count(Alloc, what);
    ++forwarding;
    void* p = malloc(n == 0 ? 1 : n);
    --forwarding;
    return p;
}
void* allocate_or_throw(std::size_t n, const char* what) {
    void* p = allocate(n, what);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, "operator new"); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, "operator new[]"); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, "operator new"); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, "operator new[]"); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
