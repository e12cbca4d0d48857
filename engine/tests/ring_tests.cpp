// The single-producer single-consumer ring and the multi-producer channel on
// one thread: capacity, order across the wrap, and the closing rules.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/ring.h"

namespace {

using namespace kwo_engine;
using namespace std::chrono_literals;

TEST(SpscRing, HoldsExactlyItsCapacityInOrderAcrossTheWrap) {
    for (size_t cap : {1u, 3u, 7u, 44'300u}) {
        auto [tx, rx] = make_spsc_ring<int>(cap);
        EXPECT_EQ(tx.capacity(), cap);
        // Five values more than the ring can hold, so the bulk push has to accept a prefix and
        // report its length instead of refusing the whole batch.
        std::vector<int> in(cap + 5);
        std::iota(in.begin(), in.end(), 0);
        EXPECT_EQ(tx.push_bulk(in), cap);
        EXPECT_EQ(tx.free_space(), 0u);
        EXPECT_FALSE(tx.push(-1));
        EXPECT_EQ(rx.available(), cap);

        // Move the positions round the end of the storage several times.
        int next_in = 0, next_out = 0;
        std::vector<int> out(cap);
        ASSERT_EQ(rx.pop_bulk(out), cap);
        for (int v : out) EXPECT_EQ(v, next_out++);
        // Numbering resumes at cap, not cap + 5, because the five refused values never entered the
        // ring.
        next_in = static_cast<int>(cap);
        for (int round = 0; round < 5; ++round) {
            // Just over half the capacity, so two rounds already move further than the capacity:
            // for 7 the chunk is 4, and five rounds advance by 20. Each round starts with an empty
            // ring, so the whole chunk fits.
            const size_t chunk = cap / 2 + 1;
            std::vector<int> batch(chunk);
            std::iota(batch.begin(), batch.end(), next_in);
            const size_t pushed = tx.push_bulk(batch);
            EXPECT_EQ(pushed, std::min(chunk, cap));
            next_in += static_cast<int>(pushed);
            // Three slots more than were pushed: the pop must return the count it found and not
            // wait for a full span.
            std::vector<int> got(chunk + 3);
            const size_t n = rx.pop_bulk(got);
            EXPECT_EQ(n, pushed);
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], next_out++);
        }
        EXPECT_EQ(rx.available(), 0u);
        EXPECT_FALSE(rx.pop());
    }
}

// Such a ring is empty and full at once, so both ends must fail at the first call.
TEST(SpscRing, CapacityZeroTakesNothing) {
    auto [tx, rx] = make_spsc_ring<int>(0);
    EXPECT_FALSE(tx.push(1));
    EXPECT_EQ(rx.available(), 0u);
    EXPECT_FALSE(rx.pop());
}

TEST(SpscRing, EndsKeepTheStorageAliveOnTheirOwn) {
    auto ring = make_spsc_ring<std::string>(2);
    auto rx = std::move(ring.consumer);
    {
        auto tx = std::move(ring.producer);
        EXPECT_TRUE(tx.push("kept"));
    }
    // The producer was destroyed at the brace above, so the consumer alone must keep the queued
    // string alive.
    EXPECT_EQ(rx.pop(), "kept");
}

TEST(Channel, DeliversInOrderFromEverySender) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> other = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(other.send(2));
    EXPECT_TRUE(tx.send(3));
    for (int v : {1, 2, 3}) EXPECT_EQ(rx.try_recv(), v);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
    EXPECT_EQ(rx.recv_timeout(1ms), std::unexpected(RecvError::Timeout));
    // A negative timeout counts as already expired while a sender is alive.
    EXPECT_EQ(rx.recv_timeout(-1s), std::unexpected(RecvError::Timeout));
    EXPECT_TRUE(tx.send(4));
    // Adding this timeout to a current clock reading would overflow; the message queued beforehand
    // lets the call return without waiting.
    EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::max()), 4);
}

TEST(Channel, ClosedOnlyOnceEverySenderIsGoneAndQueuedMessagesDrained) {
    auto ch = make_channel<int>();
    auto rx = std::move(ch.receiver);
    {
        Sender<int> a = std::move(ch.sender);
        Sender<int> b = a;
        EXPECT_TRUE(b.send(5));
        Sender<int> gone = std::move(b);
        gone = Sender<int>();  // the moved-to copy dropped by assignment
        EXPECT_EQ(rx.try_recv(), 5);
        // Empty, not Closed: a still counts as a sender after the other handle is dropped.
        EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));
        EXPECT_TRUE(a.send(6));
    }
    EXPECT_EQ(rx.try_recv(), 6);  // still delivered after the last sender went
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.recv_timeout(1h), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.recv_timeout(std::chrono::hours::max()), std::unexpected(RecvError::Closed));
    // Closure takes precedence over an expired timeout, which gave Timeout on the open channel.
    EXPECT_EQ(rx.recv_timeout(-5s), std::unexpected(RecvError::Closed));
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Closed));
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndItsQueueIsDropped) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto payload = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(payload));
    EXPECT_EQ(payload.use_count(), 2);
    { auto dropped = std::move(rx); }
    // Dropping the receiver releases queued messages even though tx is still alive.
    EXPECT_EQ(payload.use_count(), 1);
    EXPECT_FALSE(tx.send(payload));
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(Channel, AMessageMayCarryASenderOfItsOwnChannel) {
    struct Loop {
        Sender<Loop> back;
    };
    auto [tx, rx] = make_channel<Loop>();
    // The queued message owns a sender of the queue that holds it, so destroying it re-enters the
    // same channel.
    EXPECT_TRUE(tx.send(Loop{tx}));
    { auto dropped = std::move(rx); }  // drops the queued sender outside the channel's lock
    EXPECT_FALSE(tx.send(Loop{}));
}

}  // namespace
