// Device-control requests of one unit run one at a time, across handles and
// processes; requests of different units run in parallel.
#include <gmock/gmock.h>

#include <condition_variable>
#include <thread>

#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;

// Records each request's entry into and exit from ControlDispatch, and holds
// the first request to the held unit until released.
class HoldingHook {
  public:
    // The hook keeps a pointer to this object, so the object must outlive every request that can
    // reach it; the test joins both threads before it goes out of scope.
    explicit HoldingHook(DeviceContext* held) : held_(held) { SetControlDispatchHook(Hook, this); }
    ~HoldingHook() { SetControlDispatchHook(nullptr, nullptr); }

    void wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The ten-second limit turns a request that never arrives into a failure instead of a
        // hang.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; }));
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag stays set, so a release that comes before the wait is not lost.
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }

  private:
    static void Hook(PVOID cookie, DeviceContext* device, PIRP irp) {
        auto* hook = static_cast<HoldingHook*>(cookie);
        ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        // The code is written in decimal: 0x222233 on unit 1 gives "unit 1 code 2236979".
        std::string name =
            "unit " + std::to_string(device->ControlDevice.UnitNumber) + " code " + std::to_string(code);
        std::unique_lock<std::mutex> lock(hook->mutex_);
        hook->order_.push_back("enter " + name);
        // holding_ is never reset, so a later request to the same unit passes straight through.
        // Were it let in too early, its two entries would land between the first one's enter and
        // leave.
        if (device == hook->held_ && !hook->holding_) {
            hook->holding_ = true;
            hook->changed_.notify_all();
            // The wait gives up the mutex, which lets the other unit's request record its entries
            // and release() set the flag.
            hook->changed_.wait(lock, [hook] { return hook->released_; });
        }
        hook->order_.push_back("leave " + name);
    }

    DeviceContext* held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::vector<std::string> order_;
};

class SerialisationTest : public KernelTest {};

TEST_F(SerialisationTest, SecondRequestToAUnitEntersOnlyAfterTheFirstReturned) {
    constexpr ULONG kFirst = 0x222233;
    constexpr ULONG kSecond = 0x222237;
    constexpr ULONG kOther = 0x22223B;
    DeviceContext* unit1 = plug_running(1);
    ASSERT_NE(plug_running(2), nullptr);
    ASSERT_NE(unit1, nullptr);
    // Separate processes and handles, so that the order on unit 1 cannot come from a shared
    // handle.
    winsim::Process first = kernel().process(1);
    winsim::Process second = kernel().process(2);
    winsim::Process other = kernel().process(3);
    HANDLE firstHandle = first.open("\\\\.\\Tvkd7360001").handle;
    HANDLE secondHandle = second.open("\\\\.\\Tvkd7360001").handle;
    HANDLE otherHandle = other.open("\\\\.\\Tvkd7360002").handle;
    ASSERT_TRUE(firstHandle && secondHandle && otherHandle);

    HoldingHook hook(unit1);
    std::thread a(
        [&] { EXPECT_EQ(first.ioctl(firstHandle, kFirst, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS); });
    // Without this wait the second request could enter first and be the one held.
    hook.wait_until_held();
    std::thread b([&] {
        EXPECT_EQ(second.ioctl(secondHandle, kSecond, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    });
    // The release must not come before the second request is blocked on the event; one that
    // arrived late would give the same order without having been made to wait.
    EXPECT_TRUE(eventually([&] { return kernel().waiting_on(&unit1->ControlEvent) == 1; }))
        << "the second request to unit 1 never waited for the first";
    // Unit 2 is served while unit 1's first request is held.
    EXPECT_EQ(other.ioctl(otherHandle, kOther, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    // Joining before the release would hang, as the first thread is still inside the hook.
    hook.release();
    a.join();
    b.join();

    auto name = [](int unit, ULONG code) {
        return "unit " + std::to_string(unit) + " code " + std::to_string(code);
    };
    // Both threads have ended, so the list is complete.
    EXPECT_THAT(hook.order(), ElementsAre("enter " + name(1, kFirst), "enter " + name(2, kOther),
                                          "leave " + name(2, kOther), "leave " + name(1, kFirst),
                                          "enter " + name(1, kSecond), "leave " + name(1, kSecond)));
    EXPECT_EQ(first.close(firstHandle), STATUS_SUCCESS);
    EXPECT_EQ(second.close(secondHandle), STATUS_SUCCESS);
    EXPECT_EQ(other.close(otherHandle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace tvkd_test
