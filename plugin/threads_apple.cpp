// The macOS forms of the sampler's seams: the task's thread ports and their
// `thread_info`, the pthread names, and `getrusage`. Compiled only in the
// macOS build.
#if __APPLE__
#include <mach/mach.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstring>

#include "plugin/threads.h"

namespace kwo_plugin::threads {

namespace {

// Reads a process's threads and CPU totals from the Mach kernel, pthreads and getrusage. A listing
// comes first: task_threads keeps the kernel's array in list_ and hands out a copy of the ports,
// which the per-port queries then take one at a time. The caller gives ports back with
// release_port and the array with release_list, before another listing overwrites list_. A refused
// query yields an empty optional, or a Failed name, rather than ending the reading.
class SystemMachThreads final : public MachThreads {
  public:
    std::optional<std::vector<Port>> task_threads() override {
        // Cleared first, so that after a failed call release_list finds no old pointer to free.
        list_ = nullptr;
        mach_msg_type_number_t count = 0;
        if (::task_threads(mach_task_self(), &list_, &count) != KERN_SUCCESS || list_ == nullptr)
            return std::nullopt;
        // Copied, because the kernel's array is unmapped by release_list while the vector may live
        // on.
        return std::vector<Port>(list_, list_ + count);
    }
    std::optional<BasicInfo> basic_info(Port port) override {
        thread_basic_info_data_t info;
        // The count goes in as the buffer's capacity in 32-bit words, not bytes, and the kernel
        // writes back how many it filled.
        mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;  // 10 words
        if (thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS)
            return std::nullopt;
        return BasicInfo{info.user_time.seconds, info.user_time.microseconds, info.system_time.seconds,
                         info.system_time.microseconds};
    }
    std::optional<uint64_t> identifier(Port port) override {
        thread_identifier_info_data_t info;
        mach_msg_type_number_t count = THREAD_IDENTIFIER_INFO_COUNT;  // 6 words
        if (thread_info(port, THREAD_IDENTIFIER_INFO, reinterpret_cast<thread_info_t>(&info), &count) !=
            KERN_SUCCESS)
            return std::nullopt;
        return info.thread_id;
    }
    PthreadName pthread_name(Port port) override {
        PthreadName name;
        const pthread_t thread = pthread_from_mach_thread_np(port);
        // A Mach thread that has no pthread keeps the default kind of a fresh PthreadName.
        if (thread == nullptr) return name;
        name.kind = pthread_getname_np(thread, name.bytes.data(), name.bytes.size()) == 0 ? PthreadName::Named
                                                                                          : PthreadName::Failed;
        return name;
    }
    void release_port(Port port) override { mach_port_deallocate(mach_task_self(), port); }
    void release_list(uint64_t bytes) override {
        // The class keeps no count, so the caller passes the array's size: ports listed times the
        // size of one port.
        if (list_ != nullptr) vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(list_), bytes);
        list_ = nullptr;
    }

  private:
    thread_act_array_t list_ = nullptr;
};

class SystemRusage final : public Rusage {
  public:
    std::optional<RusageReading> read() override {
        struct rusage usage;
        std::memset(&usage, 0, sizeof usage);
        if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
        return RusageReading{usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec,
                             usage.ru_stime.tv_usec, usage.ru_nivcsw};
    }
};

}  // namespace

std::unique_ptr<MachThreads> system_mach_threads() { return std::make_unique<SystemMachThreads>(); }
std::unique_ptr<Rusage> system_rusage() { return std::make_unique<SystemRusage>(); }

std::vector<Reading> read_threads() {
    SystemMachThreads mach;
    // A failed listing comes out as an empty vector, the same as a listing with no readings.
    return read_threads_with(mach).value_or(std::vector<Reading>{});
}

}  // namespace kwo_plugin::threads
#endif
