// The release check against a loopback HTTPS server: the answers it takes
// and refuses, the body's cap, an untrusted certificate, and the time limits
// of a connection that hangs and of a server that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugin/update.h"
#include "update_support.h"

namespace {

using namespace update_test;
using update::Record;

using Answers = UpdateTest;

// Each answer against a record that holds an older release: a usable one
// replaces it, anything else leaves "update.txt" byte for byte and fails.
TEST_F(Answers, UsableReleasesAreRecordedAndEverythingElseFails) {
    // The tests use this both with and without a tag behind it: the url is taken from the answer
    // as it stands and need not name the release.
    const std::string url = "https://example.org/kwo/releases/tag/";
    struct Case {
        const char* what;
        int status;
        std::string body;
        update::Status want;
        const char* warning;  // the start of the one warning, or none
    };
    // A body that arrives but holds no usable release gets this complete text, while a 404 or 503
    // gets the prefix below followed by a reason. The 404 and 503 cases carry a usable body, so it
    // is the status alone that fails them.
    const char* NO_RELEASE = "the update check got no usable release";
    const char* FAILED = "the update check failed: ";
    const update::Status failed = update::Failed{};
    // clang-format off
    const Case cases[] = {
        {"newer patch", 200, answer("v0.1.11", url + "v0.1.11"), update::Newer{"v0.1.11", url + "v0.1.11", {0, 1, 11}}, nullptr},
        {"newer minor", 200, answer("v0.2.0", url + "v0.2.0"), update::Newer{"v0.2.0", url + "v0.2.0", {0, 2, 0}}, nullptr},
        {"the running version", 200, answer("v0.1.10", url + "v0.1.10"), update::UpToDate{}, nullptr},
        {"older", 200, answer("v0.1.9", url + "v0.1.9"), update::UpToDate{}, nullptr},
        {"draft false, prerelease false", 200, answer("v0.1.11", url, ", \"draft\": false, \"prerelease\": false"),
         update::Newer{"v0.1.11", url, {0, 1, 11}}, nullptr},
        {"draft as a string counts as false", 200, answer("v0.1.11", url, ", \"draft\": \"true\", \"prerelease\": 1"),
         update::Newer{"v0.1.11", url, {0, 1, 11}}, nullptr},
        {"a release candidate", 200, answer("0.1.10-rc1", url), failed, NO_RELEASE},
        {"a draft", 200, answer("v0.1.11", url, ", \"draft\": true"), failed, NO_RELEASE},
        {"a prerelease", 200, answer("v0.1.11", url, ", \"prerelease\": true"), failed, NO_RELEASE},
        {"no tag", 200, "{\"html_url\": \"" + url + "\"}", failed, NO_RELEASE},
        {"no url", 200, "{\"tag_name\": \"v0.1.11\"}", failed, NO_RELEASE},
        {"a tag that is a number", 200, "{\"tag_name\": 11, \"html_url\": \"" + url + "\"}", failed, NO_RELEASE},
        {"a url that is an array", 200, "{\"tag_name\": \"v0.1.11\", \"html_url\": [\"" + url + "\"]}", failed, NO_RELEASE},
        {"a plain http url", 200, answer("v0.1.11", "http://example.org/r"), failed, NO_RELEASE},
        {"a url with a line feed", 200, answer("v0.1.11", "https://e.org/r\\nchecked = 99999999999"), failed, NO_RELEASE},
        {"a url with a comment", 200, answer("v0.1.11", "https://e.org/r#x"), failed, NO_RELEASE},
        {"not JSON", 200, "<html>rate limited</html>", failed, NO_RELEASE},
        {"JSON but not an object", 200, "[\"v0.1.11\"]", failed, NO_RELEASE},
        {"two values", 200, answer("v0.1.11", url) + answer("v0.1.11", url), failed, NO_RELEASE},
        {"not found", 404, answer("v0.1.11", url), failed, FAILED},
        {"unavailable", 503, answer("v0.1.11", url), failed, FAILED},
    };
    // clang-format on
    const Record old{true, 0, update::release_from("v0.1.5", "https://example.org/old")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = serve_answer(c.status, c.body);
        ASSERT_TRUE(server);
        // Written anew for each case, since a usable answer in the case before has replaced the
        // file. Its checked value of 0 makes a check due, and its release is older than the
        // running 0.1.10.
        update::write_record(old);
        const std::string before = read_file(record_file());
        // Warnings pile up over the whole loop, so a case is judged by how many were added since
        // this count.
        const size_t warned = warnings().size();
        const uint64_t start = now_seconds();

        update::settle(update::read_record());
        // Read before wait_idle, because the end of the check replaces Checking with its outcome.
        EXPECT_EQ(update::status(), update::Status(update::Checking{}));
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(update::status(), c.want);
        const auto now = warnings();
        if (c.warning == nullptr) {
            EXPECT_EQ(now.size(), warned) << now.back();
            const Record after = update::read_record();
            // The recorded time must lie between the clock before settle and the clock now. That
            // tells a fresh stamp from the 0 that was in the old record.
            EXPECT_GE(after.checked, start);
            EXPECT_LE(after.checked, now_seconds());
            ASSERT_TRUE(after.release);
            // An answer that is not newer is recorded too: v0.1.9 replaces v0.1.5, and both the
            // live status and the one worked out from the file are UpToDate.
            EXPECT_EQ(update::status_of(after), c.want);
        } else {
            // An ASSERT, as the lines below call back() on the list and need an entry to be there.
            ASSERT_EQ(now.size(), warned + 1);
            EXPECT_TRUE(now.back().starts_with(c.warning)) << now.back();
            // The byte comparison covers the time as well: a failed check leaves checked at 0 and
            // so does not put off the next one.
            EXPECT_EQ(read_file(record_file()), before);
        }
        if (c.status >= 400) {
            EXPECT_NE(now.back().find(std::to_string(c.status)), std::string::npos) << now.back();
        }
    }
}

TEST_F(Answers, ABodyOverTheCapFails) {
    // 2 << 20 is 2,097,152 bytes, twice the cap.
    const auto server = serve({"--big", std::to_string(2 << 20)});
    ASSERT_TRUE(server);
    // A default record is enabled, has checked at 0 and holds no release, so a check is due at
    // once.
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"the update check failed: the answer is larger than 1 MiB"});
    // The record was handed to settle in memory and never saved, so a file here could only come
    // from the failed check.
    EXPECT_FALSE(std::filesystem::exists(record_file()));
}

TEST_F(Answers, ABodyAtTheCapIsRead) {
    // Exactly 1 MiB: read whole, then refused only as not JSON.
    const auto server = serve({"--big", std::to_string(1 << 20)});
    ASSERT_TRUE(server);
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    // The other message is the point: 1,048,576 bytes pass the size limit and reach the parser, so
    // the cap itself is still allowed.
    EXPECT_EQ(warnings(), std::vector<std::string>{"the update check got no usable release"});
}

TEST_F(Answers, AServerTheCaDoesNotVouchForFails) {
    // The answer is a usable newer release, so nothing but the certificate can make this check
    // fail.
    const auto server = serve_answer(200, answer("v0.1.11", "https://e.org/r"));
    ASSERT_TRUE(server);
    // A second, unrelated set of certificates, whose CA did not sign the one the server shows.
    Certs other;
    ASSERT_TRUE(other.ok);
    // The port is still the real server's and only the CA file differs. It has to be set before
    // settle starts the check.
    update::set_endpoint({"localhost", server->port(), other.ca().string()});
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    EXPECT_TRUE(has_warning(warnings(), "the update check failed: "));
    EXPECT_FALSE(std::filesystem::exists(record_file()));
}

using Limits = UpdateTest;

TEST_F(Limits, AConnectionThatHangsFailsAtTheConnectionLimit) {
    // A listening socket whose backlog is already full, so a new connection is neither accepted
    // nor refused and the client can only wait. A closed port would be refused at once and would
    // not reach the time limit.
    Socket full;
    ASSERT_TRUE(full.listen_full());
    point_at(full.port());
    const auto start = Clock::now();
    update::settle(Record{});
    ASSERT_TRUE(wait_idle());
    const double took = seconds_since(start);
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("the update check failed: ")) << w[0];
    EXPECT_NE(w[0].find("Timeout was reached"), std::string::npos) << w[0];
    // The lower bound shows that the check really waited. The upper one shows that the connection
    // limit ended it, well before the limit of the whole call, which the next test finds above 9.5
    // s.
    EXPECT_GT(took, 1.8);
    EXPECT_LT(took, 4.0);
    std::printf("full backlog: failed after %.3f s\n", took);
}

// A server that finishes the handshake and never answers: cancelled, the
// check ends at once; left alone, it ends at the limit of the whole call.
TEST_F(Limits, ASilentServerIsCancelledAtOnceOrFailsAtTheCallLimit) {
    const auto server = serve({"--silent"});
    ASSERT_TRUE(server);

    update::settle(Record{});
    auto start = Clock::now();
    // Cancelling before the server has seen the connection would test another phase, so the test
    // waits for it, for at most 5 s.
    while (server->connections() == 0 && seconds_since(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is sent, the answer awaited
    // Without a running check, shutdown would have nothing to cancel and its speed would prove
    // nothing.
    ASSERT_TRUE(update::IN_FLIGHT.load());
    // Set by hand, as no editor runs here, so that the check below can see shutdown clear it.
    update::STARTED.store(true);
    start = Clock::now();
    update::shutdown();
    const double cancel = seconds_since(start);
    EXPECT_FALSE(update::IN_FLIGHT.load()) << "the thread was joined";
    EXPECT_FALSE(update::STARTED.load());
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"the update check failed: the update check was cancelled"});
    EXPECT_LT(cancel, 0.2);
    std::printf("silent server: cancelled in %.3f s\n", cancel);

    // The second half also shows that shutdown is not final: a later settle starts a new check.
    start = Clock::now();
    update::settle(Record{});
    // The wait has to outlast the call limit, which is accepted up to 12 s below.
    ASSERT_TRUE(wait_idle(20));
    const double limit = seconds_since(start);
    EXPECT_EQ(update::status(), update::Status(update::Failed{}));
    const auto w = warnings();
    // The list still holds the cancellation from the first half, so the time limit's warning is
    // the second entry.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[1].find("timed out"), std::string::npos) << w[1];
    EXPECT_GT(limit, 9.5);
    EXPECT_LT(limit, 12.0);
    EXPECT_EQ(server->connections(), 2u) << "each check has a connection of its own";
    std::printf("silent server: failed after %.3f s\n", limit);
}
}  // namespace
