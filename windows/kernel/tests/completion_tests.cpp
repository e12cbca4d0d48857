// The return of played wave-out requests: a request completes once the play
// position reaches its stamped end, in queue order, several at once, and never
// while the queue's lock is held (the upper driver's completion routine of
// each request checks that). The timer's tick returns them by the interpolated
// position, and only while the stream runs.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "windows/kernel/play_clock.h"
#include "windows/kernel/wave_out_stream.h"
#include "windows/sim/nt/tests/driver.h"

namespace tvkd_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A request as the wave group keeps it: its system buffer with the stamped end
// at byte 48; Information as the group set it.
struct PlayedRequest {
    PIRP irp = nullptr;
    UCHAR buffer[64] = {};
    ULONG_PTR information = 0;
};

class CompletionTest : public winsim::test::DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        InitializeCompletionQueue(&queue_);
        // The wave group's dispatch: every request stays pending.
        routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        };
        device_ = make_device();
    }
    void TearDown() override {
        for (PlayedRequest& request : requests_) {
            if (request.irp) {
                IoFreeIrp(request.irp);
            }
        }
        IoDeleteDevice(device_);
        DriverTest::TearDown();
    }

    // Sends a request of an upper driver whose completion routine reports back,
    // and queues it (on the test's queue unless given) with its end stamped
    // as the wave group does.
    void queue(int id, LONGLONG end, CompletionQueue* target = nullptr) {
        PlayedRequest& request = requests_[id];
        if (request.irp) {
            IoFreeIrp(request.irp);  // completed before, and given back to us
        }
        request.irp = IoAllocateIrp(device_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(request.irp, Completed, this, TRUE, TRUE, TRUE);
        request.irp->AssociatedIrp.SystemBuffer = request.buffer;
        request.irp->IoStatus.Status = STATUS_PENDING;
        ASSERT_EQ(IoCallDriver(device_, request.irp), STATUS_PENDING);
        std::memcpy(request.buffer + kStampedEndOffset, &end, sizeof end);
        request.information = 1000 + id;
        request.irp->IoStatus.Information = request.information;
        AppendCompletion(target ? target : &queue_, request.irp);
    }

    // As the timer's tick does: at DISPATCH_LEVEL.
    void complete_played(LONGLONG position) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        CompletePlayedBuffers(&queue_, position);
        KeLowerIrql(irql);
    }

    static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* test = static_cast<CompletionTest*>(context);
        int id = -1;
        for (int i = 0; i < kRequests; ++i) {
            if (test->requests_[i].irp == irp) {
                id = i;
            }
        }
        EXPECT_EQ(__atomic_load_n(&test->queue_.Lock, __ATOMIC_RELAXED), 0u) << "completed under the lock";
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(irp->IoStatus.Information, test->requests_[id].information);
        test->completed_.push_back(id);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static constexpr int kRequests = 8;
    CompletionQueue queue_;
    PDEVICE_OBJECT device_ = nullptr;
    PlayedRequest requests_[kRequests];
    std::vector<int> completed_;
};

TEST_F(CompletionTest, AStampEqualToThePositionCompletesALargerOneStays) {
    queue(0, 1000);
    queue(1, 2000);
    complete_played(999);
    EXPECT_TRUE(completed_.empty());
    complete_played(1000);
    EXPECT_THAT(completed_, ElementsAre(0));
    complete_played(1999);
    EXPECT_THAT(completed_, ElementsAre(0));
    complete_played(2000);
    EXPECT_THAT(completed_, ElementsAre(0, 1));
    EXPECT_EQ(queue_.Head, nullptr);
    EXPECT_EQ(queue_.Tail, nullptr);
}

// The first request not yet played holds back every later one, in queue order.
TEST_F(CompletionTest, InQueueOrderSeveralAtOnce) {
    const LONGLONG ends[] = {100, 200, 300, 300, 400, 250, 500, 600};
    for (int i = 0; i < kRequests; ++i) {
        queue(i, ends[i]);
    }
    complete_played(50);
    EXPECT_TRUE(completed_.empty());
    complete_played(300);
    EXPECT_THAT(completed_, ElementsAre(0, 1, 2, 3));
    complete_played(450);  // the 250 behind the 400 went with it
    EXPECT_THAT(completed_, ElementsAre(0, 1, 2, 3, 4, 5));
    queue(0, 700);  // a request queued after the others drained
    complete_played(10000);
    EXPECT_THAT(completed_, ElementsAreArray({0, 1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(queue_.Head, nullptr);
}

// The tick reads the position interpolated over the current transfer, not the
// queued total, which would return a request as soon as it is sent.
TEST_F(CompletionTest, TheTickReturnsWhatThePositionPassedWhileTheStreamRuns) {
    WaveOutStream stream;
    stream.Initialize();
    stream.Clock.Queued = 8820;
    stream.Clock.Position = 1764;  // the last cycle's, 10 ms of 176 bytes ago in full
    stream.Clock.TransferMs = 10;
    stream.Clock.BytesPerMs = 176;
    stream.Clock.LastCycle = static_cast<LONG>(InterruptTimeMs());
    auto tick = [&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        TickWaveOut(&stream);
        KeLowerIrql(irql);
    };
    queue(0, 4, &stream.Completions);
    queue(1, 1764 - 5 * 176, &stream.Completions);
    queue(2, 1764, &stream.Completions);

    tick();
    EXPECT_TRUE(completed_.empty()) << "the stream is not running";
    TvkdWriteUnlocked(&stream.Running, 1);
    tick();
    EXPECT_THAT(completed_, ElementsAre(0));  // at 1764 - 10 x 176 = 4
    kernel.advance_ms(5);
    tick();
    EXPECT_THAT(completed_, ElementsAre(0, 1));
    kernel.advance_ms(5);
    tick();
    EXPECT_THAT(completed_, ElementsAre(0, 1, 2));
    EXPECT_EQ(stream.Completions.Head, nullptr);
}

}  // namespace
}  // namespace tvkd_test
