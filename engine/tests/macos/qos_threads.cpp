// The thread-class requests at the start of the engine's threads, recorded
// through the backend seam: the engine worker asks for user-interactive
// before it reads its package, and only when asked to; the compile workers
// ask for utility before anything else.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/compiler.h"
#include "engine/engine.h"
#include "engine/qos.h"
#include "engine/tests/macos/qos_recorder.h"
#include "jit/lib.h"
#include "kwo/log.h"

namespace {

using qos_test::QosCall;
using qos_test::QosRecorder;
namespace qos = kwo_engine::qos;

// The two numeric checks pin the enum to the values that utility() and user_interactive() in the
// recorder spell out as 0x11 and 0x21; the expectations of the tests below rest on them.
TEST(QosSeam, ReachesOnlyTheInstalledBackendAndIgnoresARefusal) {
    EXPECT_EQ(static_cast<uint32_t>(qos::QosClass::UserInteractive), 0x21u);
    EXPECT_EQ(static_cast<uint32_t>(qos::QosClass::Utility), 0x11u);
    {
        // The Linux default: no backend, nothing asked, nothing granted.
        const qos::Backend none = qos::set_backend(nullptr);
        EXPECT_FALSE(qos::set_utility());
        qos::set_user_interactive();
        // set_backend() returns the backend it replaces, so this both puts the earlier one back
        // and shows that the two requests above left the slot null.
        EXPECT_EQ(qos::set_backend(none), nullptr);
    }
    std::vector<std::string> logged;
    // The sink holds `logged` by reference, so it has to be removed before that vector goes out of
    // scope.
    kwo::log::set_sink([&](kwo::log::Level, const char*, const std::string& line) { logged.push_back(line); });
    struct Case {
        int answer;
        bool granted;
    };
    // Zero counts as granted; a refusal is tried with either sign, so a test for `> 0` or `< 0`
    // alone would fail.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}}) {
        QosRecorder recorder(c.answer);
        EXPECT_EQ(qos::set_utility(), c.granted) << c.answer;
        qos::set_user_interactive();
        // The test thread's name depends on how the binary is run, so it is taken from the first
        // record. With no record it stays empty and the comparison below fails instead of indexing
        // an empty vector.
        const std::string self = recorder.calls().empty() ? "" : recorder.calls()[0].thread;
        EXPECT_EQ(recorder.calls(), (std::vector<QosCall>{{self, 0x11, 0}, {self, 0x21, 0}})) << c.answer;
    }
    kwo::log::set_sink(nullptr);
    EXPECT_TRUE(logged.empty());
}

// Polls every millisecond for up to 60 s and returns the last status seen, even on time-out, so
// the caller must still check for Failed.
kwo_engine::Status wait_failed(const kwo_engine::EngineHandle& h) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    kwo_engine::Status s = h.status();
    while (!std::holds_alternative<kwo_engine::Failed>(s) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s = h.status();
    }
    return s;
}

TEST(QosThreads, TheEngineWorkerAsksBeforeItReadsItsPackageOnlyWhenInteractive) {
    struct Case {
        bool interactive;
        std::vector<QosCall> expected;
    };
    const Case cases[] = {
        {true, {qos_test::user_interactive("kwo-engine")}},
        {false, {}},
    };
    for (const Case& c : cases) {
        // Installed before the engine starts, since the worker may ask at once, and destroyed
        // after the handle's inner scope has joined it.
        QosRecorder recorder;
        kwo_engine::engine::Config config;
        config.package = "/nonexistent/kwo-qos-test/os.zip";
        config.cache_dir = "/nonexistent/kwo-qos-test/cache";
        config.interactive_worker = c.interactive;
        {
            auto h = kwo_engine::Engine::start(config);
            ASSERT_TRUE(h) << h.error().display();
            // The missing package fails the hash, the worker's first step.
            EXPECT_TRUE(std::holds_alternative<kwo_engine::Failed>(wait_failed(*h))) << c.interactive;
        }  // joins the worker
        EXPECT_EQ(recorder.calls(), c.expected) << c.interactive;
    }
}

TEST(QosThreads, EachCompileWorkerAsksForUtility) {
    const char* old = std::getenv("SH4_JIT_WORKERS");
    // Copied because setenv() may invalidate the pointer from getenv(). Afterwards `old` only
    // tells a variable that was set, even to nothing, from an unset one.
    const std::string saved = old ? old : "";
    ::setenv("SH4_JIT_WORKERS", "3", 1);
    {
        QosRecorder recorder;
        std::vector<uint8_t> flash(1u << 20, 0xFF);
        machine::Machine m(std::move(flash), machine::Model::Base, std::nullopt);
        kwo_engine::compiler::Door& door = kwo_engine::compiler::machine_compiler();
        ASSERT_TRUE(door.enable(m));
        EXPECT_TRUE(recorder.calls().empty());  // synchronous: no thread
        ASSERT_TRUE(door.set_async(m, true));
        // Without this wait the workers could be told to stop before they had asked.
        ASSERT_TRUE(recorder.wait_for(3));
        ASSERT_TRUE(door.set_async(m, false));  // joins them
        const QosCall worker = qos_test::utility("sh4-jit-compile");
        // wait_for(3) accepts more than three calls; the equality also rules out a fourth. The
        // records are identical, so the workers' starting order does not matter.
        EXPECT_EQ(recorder.calls(), (std::vector<QosCall>{worker, worker, worker}));
    }
    if (old)
        ::setenv("SH4_JIT_WORKERS", saved.c_str(), 1);
    else
        ::unsetenv("SH4_JIT_WORKERS");
}

}  // namespace
