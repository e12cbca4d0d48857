// The stand-in with its checks switched off: spin locks still exclude and
// levels are still kept; only the checks are gone (a lock taken against its
// order passes), and once they are on again the kernel checks as before. (IRPs
// without checks: irp_tests.cpp.)
#include <atomic>
#include <thread>

#include "windows/sim/nt/testing.h"

namespace winsim::test {
namespace {

class ChecksOffTest : public KernelTest {
  protected:
    void TearDown() override {
        kernel.set_checks(true);
        KernelTest::TearDown();
    }
};

TEST_F(ChecksOffTest, SpinLocksStillExcludeAndLevelsAreKept) {
    kernel.set_checks(false);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    std::atomic<bool> overlap{false};
    std::atomic<int> inside{0};
    auto worker = [&] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            if (inside.fetch_add(1) != 0) overlap = true;
            if (KeGetCurrentIrql() != DISPATCH_LEVEL) overlap = true;
            ++counter;
            inside.fetch_sub(1);
            KeReleaseSpinLock(&lock, irql);
        }
    };
    std::thread other(worker);
    worker();
    other.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Taking b while holding a, then a while holding b, is a violation with the
// checks on; off, it passes (nothing waits here: one thread).
TEST_F(ChecksOffTest, TheLockOrderIsNotCheckedWhileOff) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL outer, inner;
    KeAcquireSpinLock(&a, &outer);
    KeAcquireSpinLock(&b, &inner);
    KeReleaseSpinLock(&b, inner);
    KeReleaseSpinLock(&a, outer);
    kernel.set_checks(false);
    KeAcquireSpinLock(&b, &outer);
    KeAcquireSpinLock(&a, &inner);
    KeReleaseSpinLock(&a, inner);
    KeReleaseSpinLock(&b, outer);
    kernel.set_checks(true);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            KeAcquireSpinLock(&b, &outer);
            KeAcquireSpinLock(&a, &inner);
        },
        ::testing::ExitedWithCode(3), "lock order inverted");
}

}  // namespace
}  // namespace winsim::test
