// The editor window's event loop with a scripted clock, poll and X
// connection: the 15 ms frame grid, the poll timeouts, and every way the
// loop ends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <functional>
#include <vector>

#include "plugin/window.h"
#include "plugin/window/x11.h"

namespace {

using namespace kwo_plugin::window;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Only a number to compare: the scripted poll never touches a real descriptor, it just checks that
// the loop put this one in entry 0.
constexpr int X_FD = 7;
// What a frame, a poll that returns at once and a drain take.
constexpr nanoseconds FRAME_TIME{250'000}, POLL_TIME{100'000}, DRAIN_TIME{10'000};

// `a` at `b` or at most 0.2 ms later (polls round down; time advances in
// steps).
void expect_at(nanoseconds a, nanoseconds b, const char* what, size_t i) {
    EXPECT_GE(a, b) << what << " " << i;
    EXPECT_LE(a, b + nanoseconds(200'000)) << what << " " << i;
}

// Plays the window's handler and its X connection at once, around a single clock. Frames, polls
// and drains move `now` forward themselves, so a run gives the same times on any machine. Members
// initialise in order: `now`, `link` and `parent` have to stand before `loop`, which is built from
// them.
struct Script : Handler, Connection {
    nanoseconds now{1'000'000'000};
    std::shared_ptr<ParentLink> link = std::make_shared<ParentLink>();
    // The -1 means no wake-up socket; a test that needs one builds a handle and a loop of its own.
    std::unique_ptr<EditorParentHandle> parent = std::make_unique<EditorParentHandle>(link, -1);
    // The callbacks capture `this`, so a Script has to stay where it was built. `poll` uses
    // members declared further down, which is fine as long as it is called only from `run`.
    EditorEventLoop loop{*this, *this, parent.get(), [this] { return now; },
                         [this](std::array<PollEntry, 2>& e, int t) { return poll(e, t); }};

    std::vector<nanoseconds> frames;  // since the start
    std::vector<int> timeouts;
    int will_close = 0;
    int drains = 0;
    // Called at the start of each frame, with its index; returns the
    // frame's duration.
    std::function<nanoseconds(size_t)> on_frame = [](size_t) { return FRAME_TIME; };
    // Called in each poll before the sleep; returning true skips the sleep.
    std::function<bool(std::array<PollEntry, 2>&)> on_poll = [](auto&) { return false; };
    // Called in each drain with the loop's `read` argument; a failed status returned here is
    // handed on to the loop.
    std::function<kwo::Status(bool)> on_drain = [](bool) { return kwo::Status{}; };
    // The frame count at which `frame` raises the close flag. A test that ends the loop another
    // way must do so earlier or raise this number.
    size_t stop_after = 10;

    // Frame times are measured from here, so a test that shifts `now` before running must set this
    // again.
    nanoseconds start = now;

    void frame() override {
        // Noted before the frame's duration is added, so `frames` holds starting times, and the
        // index passed on is one less than the size.
        frames.push_back(now - start);
        now += on_frame(frames.size() - 1);
        if (frames.size() == stop_after) link->close = true;
    }
    void event(const Event& e) override {
        if (std::holds_alternative<WillClose>(e)) ++will_close;
    }
    int fd() override { return X_FD; }
    kwo::Status drain(EditorEventLoop&, bool read) override {
        ++drains;
        now += DRAIN_TIME;
        return on_drain(read);
    }
    kwo::Status poll(std::array<PollEntry, 2>& entries, int timeout) {
        EXPECT_EQ(entries[0].fd, X_FD);
        // Noted before `on_poll` runs, so the count already includes the poll in progress.
        timeouts.push_back(timeout);
        // A sleep lasts its timeout; one of 0 still lets a little time pass.
        if (!on_poll(entries)) now += timeout > 0 ? nanoseconds(milliseconds(timeout)) : POLL_TIME;
        // A frame takes about eight polls (one of 14 ms, then some of 0 for the last fraction of a
        // millisecond), so a normal run stays far below this.
        if (timeouts.size() > 10'000) ADD_FAILURE() << "the loop does not end";
        return {};
    }
};

std::vector<nanoseconds> ms(std::initializer_list<int> values) {
    std::vector<nanoseconds> out;
    for (int v : values) out.push_back(milliseconds(v));
    return out;
}

TEST(EventLoop, FramesRunOnTheGridAndPollWaitsLessThanAFrame) {
    Script s;
    // Shows that the grid counts from the moment the loop starts and not from whole milliseconds
    // of the clock.
    s.now += nanoseconds(300'000);  // off the millisecond grid
    s.start = s.now;
    ASSERT_TRUE(s.loop.run());
    ASSERT_EQ(s.frames.size(), 10u);
    // Each frame is on a multiple of 15 ms from the start.
    for (size_t i = 0; i < s.frames.size(); ++i)
        expect_at(s.frames[i], milliseconds(15) * (i + 1), "frame", i);
    // Just under 15 ms remain at the longest, and rounding down makes that 14. A negative timeout
    // would make a real poll wait without end.
    for (int t : s.timeouts) {
        EXPECT_GE(t, 0);
        EXPECT_LE(t, 14);
    }
    // At least one full-length sleep, or a loop that spins with timeouts of 0 would pass too.
    EXPECT_NE(std::find(s.timeouts.begin(), s.timeouts.end(), 14), s.timeouts.end());
    EXPECT_EQ(s.will_close, 1);
}

TEST(EventLoop, ALongFrameIsFollowedByOneFrameThenTheGridWithoutBurst) {
    Script s;
    s.stop_after = 6;
    // The second frame starts at 30 ms and takes 40, running over the slots at 45 and 60; neither
    // is made up later.
    s.on_frame = [](size_t i) { return i == 1 ? nanoseconds(milliseconds(40)) : FRAME_TIME; };
    ASSERT_TRUE(s.loop.run());
    // The frame at 30 ms ends at 70: the next runs at once, then every 15 ms
    // from there.
    ASSERT_EQ(s.frames.size(), 6u);
    const std::vector<nanoseconds> due = ms({15, 30, 70, 85, 100, 115});
    for (size_t i = 0; i < 6; ++i) expect_at(s.frames[i], due[i], "frame", i);
}

TEST(EventLoop, TheCloseFlagGivesOneWillCloseAndEndsTheLoop) {
    Script s;
    // Out of reach, so that the flag can only come from the poll below.
    s.stop_after = 1000;
    s.on_poll = [&](auto&) {
        if (s.frames.size() == 3) s.link->close = true;
        return false;
    };
    ASSERT_TRUE(s.loop.run());
    // The flag went up during the sleep after the third frame, and no fourth frame ran before the
    // loop ended.
    EXPECT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(s.will_close, 1);
    EXPECT_FALSE(s.loop.running());
}

TEST(EventLoop, ACloseAskedByTheEditorGivesOneWillClose) {
    Script s;
    s.on_frame = [&](size_t i) {
        // Asked from inside the second frame, which still finishes; a third must not start.
        if (i == 1) s.loop.request_close();
        return FRAME_TIME;
    };
    ASSERT_TRUE(s.loop.run());
    EXPECT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.will_close, 1);
}

TEST(EventLoop, AReadableWakeUpEndCutsTheSleepShort) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Script s;
    s.parent = std::make_unique<EditorParentHandle>(s.link, pair[1]);
    // `s.loop` still points at the handle just replaced, so this test runs a loop built on the new
    // one.
    EditorEventLoop loop(
        s, s, s.parent.get(), [&] { return s.now; },
        [&](std::array<PollEntry, 2>& e, int t) { return s.poll(e, t); });
    const nanoseconds before = s.now;
    s.on_poll = [&](std::array<PollEntry, 2>& e) {
        EXPECT_EQ(e[1].fd, pair[1]);
        // The host closes while the loop sleeps: flag, then byte.
        s.link->close = true;
        e[1].readable = true;
        // Skips the sleep, so the clock moves only by the drains and the check below can demand
        // less than 1 ms.
        return true;
    };
    ASSERT_TRUE(loop.run());
    EXPECT_LT(s.now - before, milliseconds(1));  // no frame waited for
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.will_close, 1);
    // Dropping the handle closes `pair[1]`, which leaves only the other end to close here.
    s.parent.reset();
    ::close(pair[0]);
}

TEST(EventLoop, WithoutAParentLinkTheWakeUpEntryIsIgnored) {
    Script s;
    EditorEventLoop loop(
        s, s, nullptr, [&] { return s.now; },
        [&](std::array<PollEntry, 2>& e, int t) { return s.poll(e, t); });
    s.on_poll = [&](std::array<PollEntry, 2>& e) {
        // poll() ignores an entry whose descriptor is negative, so the array can keep its two
        // entries.
        EXPECT_EQ(e[1].fd, -1);
        if (s.frames.size() == 2) loop.request_close();
        return false;
    };
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(s.frames.size(), 2u);
}

TEST(EventLoop, WindowManagersCloseGivesOneWillCloseEvenWithTheFlagSet) {
    Script s;
    // Both reasons to close arrive in the same poll, the window manager's through the drain and
    // the host's through the flag.
    s.on_poll = [&](std::array<PollEntry, 2>& e) {
        if (s.frames.size() == 2) {
            e[0].readable = true;
            s.link->close = true;
        }
        return false;
    };
    s.on_drain = [&](bool read) {
        if (read) s.loop.window_closed();
        return kwo::Status{};
    };
    ASSERT_TRUE(s.loop.run());
    EXPECT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.will_close, 1);
}

TEST(EventLoop, BufferedEventsAreDrainedBeforeEverySleep) {
    Script s;
    s.stop_after = 3;
    int unread = 0, read = 0;
    // `read` is false for the drain before a sleep and true for the one after a poll that found
    // the connection readable. Events already buffered in the client do not make the socket
    // readable, so sleeping without the first drain would leave them waiting.
    s.on_drain = [&](bool r) {
        ++(r ? read : unread);
        return kwo::Status{};
    };
    s.on_poll = [&](std::array<PollEntry, 2>& e) {
        e[0].readable = true;
        return false;
    };
    ASSERT_TRUE(s.loop.run());
    // Entry 0 is readable in every poll here, so each poll has exactly one drain of either kind.
    EXPECT_EQ(unread, int(s.timeouts.size()));
    EXPECT_EQ(read, int(s.timeouts.size()));
}

TEST(EventLoop, FailuresOfTheConnectionEndTheLoopWithTheirText) {
    {
        Script s;
        s.on_poll = [&](std::array<PollEntry, 2>& e) {
            e[0].error = true;
            return false;
        };
        kwo::Status r = s.loop.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "xcb connection poll error");
        // A broken connection ends the loop without telling the handler that the window will
        // close.
        EXPECT_EQ(s.will_close, 0);
    }
    {
        Script s;
        s.on_drain = [&](bool) {
            return s.frames.size() == 2 ? kwo::Status(kwo::fail("drain broke")) : kwo::Status{};
        };
        kwo::Status r = s.loop.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "drain broke");
    }
    {
        Script s;
        // The script's own loop always polls through `Script::poll`, so a poll that fails needs a
        // separate loop.
        EditorEventLoop loop(
            s, s, s.parent.get(), [&] { return s.now; },
            [](std::array<PollEntry, 2>&, int) -> kwo::Status { return kwo::fail("poll failed"); });
        EXPECT_FALSE(loop.run());
    }
}

TEST(EventLoop, DroppingTheParentHandleClearsTheOpenFlagAndClosesItsEnd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto link = std::make_shared<ParentLink>();
    auto parent = std::make_unique<EditorParentHandle>(link, pair[1]);
    EXPECT_TRUE(link->open);
    parent.reset();
    EXPECT_FALSE(link->open);
    char byte;
    // On a stream socket 0 means that the peer has closed; with the peer still open this call
    // would wait.
    EXPECT_EQ(::recv(pair[0], &byte, 1, 0), 0);  // the other end saw the close
    ::close(pair[0]);
}

// ---- the scale ----

TEST(WindowScale, NativeScaleByItsSources) {
    // The sources are the host's factor, whether the resources could be read, Xft.dpi, and the
    // screen's width in pixels and in millimetres. 144 dpi over 96 gives 1.5; 3840 pixels on 508
    // mm are 192 dpi, so 2. With unreadable resources that same screen gives 1, so its size is not
    // used then.
    struct Case {
        const char* name;
        ScaleSources sources;
        double scale;
    };
    const double nan = std::nan("");
    // clang-format off
    const Case cases[] = {
        {"host factor wins", {1.5, true, 192.0, 2400, 635}, 1.5},
        {"Xft.dpi", {std::nullopt, true, 144.0, 2400, 635}, 1.5},
        {"screen size", {std::nullopt, true, std::nullopt, 2400, 635}, 2400 * 25.4 / 635 / 96},
        {"screen size at 192 dpi", {std::nullopt, true, std::nullopt, 3840, 508}, 3840 * 25.4 / 508 / 96},
        {"unreadable resources", {std::nullopt, false, std::nullopt, 3840, 508}, 1.0},
        {"0 mm wide", {std::nullopt, true, std::nullopt, 2400, 0}, 1.0},
        {"0 pixels wide", {std::nullopt, true, std::nullopt, 0, 635}, 1.0},
        {"Xft.dpi 0", {std::nullopt, true, 0.0, 2400, 635}, 1.0},
        {"negative host factor", {-2.0, true, std::nullopt, 2400, 635}, 1.0},
        {"host factor 0", {0.0, true, std::nullopt, 2400, 635}, 1.0},
        {"host factor NaN", {nan, true, std::nullopt, 2400, 635}, 1.0},
        {"host factor infinite", {HUGE_VAL, true, std::nullopt, 2400, 635}, 1.0},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(native_scale(c.sources), c.scale) << c.name;
}

TEST(WindowScale, PhysicalSizeIsRoundedAndSaturated) {
    // Each axis is scaled, rounded and held within 1 to 32767 on its own: 641 x 0.5 is 320.5 and
    // becomes 321, and a huge width leaves a height of 10 alone. A scale that is not finite counts
    // as 1.
    struct Case {
        Size logical;
        double scale;
        Size physical;
    };
    // clang-format off
    const Case cases[] = {
        {{800, 600}, 1.0, {800, 600}},
        {{800, 600}, 1.5, {1200, 900}},
        {{1040, 381}, 1.25, {1300, 476}},  // 476.25
        {{641, 481}, 0.5, {321, 241}},     // halves away from zero
        {{800, 600}, 1e9, {32767, 32767}},
        {{0, 0}, 1.0, {1, 1}},
        {{800, 600}, 0.0001, {1, 1}},
        {{800, 600}, std::nan(""), {800, 600}},
        {{800, 600}, HUGE_VAL, {800, 600}},
        {{UINT32_MAX, 10}, 1.0, {32767, 10}},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(physical_size(c.logical, c.scale), c.physical)
            << c.logical.width << "x" << c.logical.height << " at " << c.scale;
    }
    EXPECT_EQ(logical_size({1200, 900}, 1.5), (Size{800, 600}));
    // A scale of 0 cannot be divided by, so the size comes back unchanged.
    EXPECT_EQ(logical_size({1200, 900}, 0.0), (Size{1200, 900}));
}

TEST(WindowScale, XftDpiIsReadFromItsOwnLine) {
    EXPECT_EQ(x11::xft_dpi("Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n"), 144.0);
    EXPECT_EQ(x11::xft_dpi("Xft.dpi: 96.5"), 96.5);
    // The whole name has to match: neither the wildcard nor a longer name that begins with Xft.dpi
    // counts.
    EXPECT_EQ(x11::xft_dpi("*.dpi:\t144\nXft.dpix:\t1\n"), std::nullopt);
    EXPECT_EQ(x11::xft_dpi("Xft.dpi:\tlarge\n"), std::nullopt);
    EXPECT_EQ(x11::xft_dpi(""), std::nullopt);
}

}  // namespace
