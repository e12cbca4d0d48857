// tvkd-sim's kernel memory and kernel-mode senders: the commands it refuses,
// answering nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows/kernel/tools/sim_session.h"

namespace tvkd_test {
namespace {

struct Refusal {
    const char* line;
    const char* reason;  // a part of the error
};

TEST(ToolKernelMode, RefusedCommandsAnswerNothing) {
    const Refusal refusals[] = {
        // the words must end inside the buffer (12 bytes)
        {"poke k 12 1", "end past the buffer"},
        {"poke k 9 1", "end past the buffer"},
        {"poke k 0 1 2 3 4", "end past the buffer"},
        {"poke k 0xFFFFFFFFFFFFFFFF 1", "end past the buffer"},
        {"poke k 0", "expected"},
        {"poke none 0 1", "no buffer none"},
        {"poke k 0 $none", "no buffer none"},
        {"poke k 0 0x100000000", "32-bit number"},
        // a kernel-mode request takes kernel memory and waits for its end
        {"ioctl h 0x2220F7 buf=u kernel", "pool buffers only"},
        {"ioctl h 0x2220F7 0 0 0 kernel tag=t", "no tag="},
        // and a user-mode request no kernel memory
        {"ioctl h 0x2220F7 buf=k", "another process"},
    };
    tvkd_sim::Session session;
    std::vector<std::string> out;
    for (const char* line : {"plug", "open h \\\\.\\Tvkd7360001", "buf k 12 pool", "buf u 12"}) {
        ASSERT_EQ(session.run(line, out), std::nullopt) << line;
    }
    for (const Refusal& refusal : refusals) {
        out.clear();
        std::optional<std::string> error = session.run(refusal.line, out);
        ASSERT_TRUE(error) << refusal.line;
        EXPECT_THAT(*error, ::testing::HasSubstr(refusal.reason)) << refusal.line;
        EXPECT_TRUE(out.empty()) << refusal.line;
    }
    // The last word of the buffer can be written; a handle on no running
    // unit's device cannot send from kernel mode.
    out.clear();
    EXPECT_EQ(session.run("poke k 8 $k+8", out), std::nullopt);
    EXPECT_THAT(out, ::testing::ElementsAre("poke k"));
    ASSERT_EQ(session.run("unplug 1", out), std::nullopt);
    std::optional<std::string> error = session.run("ioctl h 0x2220F7 0 0 0 kernel", out);
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, ::testing::HasSubstr("no running unit"));
    EXPECT_THAT(session.finish(), ::testing::Contains("end ok"));
}

}  // namespace
}  // namespace tvkd_test
