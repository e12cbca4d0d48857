// kwo-update-check: what it prints for each outcome, its cancellation, and a
// name lookup that never gets an answer (run under a mount namespace of its
// own with a resolv.conf that names a server which reads and never answers).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "update_support.h"

namespace {

using namespace update_test;

// The result of one run of the tool. The status stays -1 when the tool did not exit by itself, for
// example when a signal ended it.
struct ToolRun {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// `prefix` (shell words) runs the tool with `args`, in this process's
// environment.
ToolRun run_tool(const std::string& args, const std::string& prefix = "") {
    // Holds the two output files and removes them on return, so both are read into the result
    // before that.
    TempDir dir;
    const std::string out = (dir / "out").string(), err = (dir / "err").string();
    // The tool's path and the output files are quoted here, but `args` goes in as shell words, so
    // callers quote their own paths. A prefix has to end in a space.
    const std::string line = prefix + "'" + std::string(KWO_UPDATE_CHECK_EXE) + "' " + args + " >'" + out +
                             "' 2>'" + err + "' </dev/null";
    const auto start = Clock::now();
    const int raw = std::system(line.c_str());
    // Braced values are evaluated from left to right, so the time is taken last and includes the
    // shell, the prefix and reading the output.
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err), seconds_since(start)};
    return run;
}

using UpdateTool = UpdateTest;

TEST_F(UpdateTool, PrintsTheStatusOfTheCheck) {
    const auto server = serve_answer(200, answer("v0.2.0", "https://e.org/v0.2.0"));
    ASSERT_TRUE(server);
    const std::string at =
        "--host localhost --port " + std::to_string(server->port()) + " --ca '" + certs.ca().string() + "'";
    // A check made just now is not due, so the tool answers from the record: v0.1.10 gives
    // UpToDate. Had it asked the server, v0.2.0 would have made it Newer.
    const std::string just_now = "checked = " + std::to_string(std::time(nullptr)) + "\n";
    struct Case {
        const char* what;
        std::string record;  // "update.txt" before the run, or none when empty
        std::string args;
        const char* out;
    };
    const Case cases[] = {
        {"a newer release", "", at, "status Newer v0.2.0 https://e.org/v0.2.0\n"},
        {"checked just now", just_now + "tag = v0.1.10\nurl = https://e.org/x\n", at, "status UpToDate\n"},
        {"switched off", "enabled = false\n", at, "status Disabled\n"},
        {"a closed port", "", "--host 127.0.0.1 --port 1", "status Failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run can leave a record that changes the next: the "enabled = false" of the third
        // case would turn the closed port's Failed into Disabled.
        std::filesystem::remove(record_file());
        if (!c.record.empty()) {
            std::filesystem::create_directories(settings.settings());
            write_file(record_file(), c.record);
        }
        const ToolRun run = run_tool(c.args);
        // A failed check still exits with 0, as the outcome is told on standard output. The code 2
        // below is for bad arguments: a missing value, port 0 and an unknown option.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
    }
    EXPECT_EQ(run_tool("--port").status, 2);
    EXPECT_EQ(run_tool("--port 0").status, 2);
    EXPECT_EQ(run_tool("--what 1").status, 2);
}

TEST_F(UpdateTool, CancelsAWaitingCheck) {
    const auto server = serve({"--silent"});
    ASSERT_TRUE(server);
    const ToolRun run = run_tool("--host 127.0.0.1 --port " + std::to_string(server->port()) + " --ca '" +
                                 certs.ca().string() + "' --cancel-after 500");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, std::regex("cancelled in ([0-9]+) ms\nstatus Failed\n")))
        << run.out;
    // The time printed by the tool covers the cancellation alone, not the 500 ms before it.
    EXPECT_LT(std::stoi(m[1]), 200);
    EXPECT_NE(run.err.find("the update check failed: the update check was cancelled"), std::string::npos)
        << run.err;
    std::printf("tool: %s", run.out.c_str());
}

// A UDP socket on 127.0.0.2 port 53 that reads every query and answers none.
class SilentDns {
  public:
    SilentDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port sharing lets a second run of this test bind the same address at the same time.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        // Port 53 usually needs privileges. A failed bind is kept in ok_ and no thread is started,
        // so the test can skip.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok_) reader_ = std::thread([this] { read_all(); });
    }
    SilentDns(const SilentDns&) = delete;
    SilentDns& operator=(const SilentDns&) = delete;
    ~SilentDns() {
        // The order matters: the reader is told to stop and joined before the socket is closed, as
        // it would otherwise go on polling a closed descriptor.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int queries() const { return queries_.load(); }

  private:
    void read_all() {
        char buffer[1500];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop look at stop_ again when no query comes, which keeps
            // the destructor's join short.
            if (::poll(&p, 1, 20) == 1 && ::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++queries_;
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread reader_;
};

TEST_F(UpdateTool, ANameLookupThatNeverEndsIsBoundedAndCancelled) {
    TempDir dir;
    // One server, 5 s per attempt and 3 attempts: left to itself the resolver would wait about 15
    // s, so an end within 4 s comes from the check's own limit.
    write_file(dir / "resolv.conf", "nameserver 127.0.0.2\noptions timeout:5 attempts:3\n");
    // In the inner shell "$0" is the resolv.conf path and "$@" is the tool with its arguments. The
    // bind mount exists only in the new mount namespace, so the rest of the system keeps its own
    // file.
    const std::string prefix = "unshare -m sh -c 'mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"' '" +
                               (dir / "resolv.conf").string() + "' ";
    if (std::system((prefix + "true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "unshare -m with a bind mount is refused here";
    SilentDns dns;
    if (!dns.ok()) GTEST_SKIP() << "127.0.0.2 port 53 cannot be bound here";
    const std::string host = "--host kwo-update-check.invalid --port 443";

    const ToolRun bounded = run_tool(host, prefix);
    EXPECT_EQ(bounded.out, "status Failed\n") << bounded.err;
    EXPECT_NE(bounded.err.find("the update check failed: Resolving timed out"), std::string::npos)
        << bounded.err;
    EXPECT_GT(bounded.seconds, 1.8) << bounded.err;
    EXPECT_LT(bounded.seconds, 4.0) << bounded.err;
    // The queries went to the silent server; they are not counted here, since
    // a second run of this test at the same time shares the port and may
    // take them all. The time above tells a lookup that waited.
    std::printf("silent DNS: failed after %.3f s, %d queries seen\n", bounded.seconds, dns.queries());

    const ToolRun cancelled = run_tool(host + " --cancel-after 500", prefix);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cancelled.out, m, std::regex("cancelled in ([0-9]+) ms\nstatus Failed\n")))
        << cancelled.out << cancelled.err;
    EXPECT_LT(std::stoi(m[1]), 200);
    // The whole process must also be gone before the 1.8 s at which the lookup's own limit could
    // end it, so neither the check nor the exit waits for the resolver.
    EXPECT_LT(cancelled.seconds, 1.5);
    std::printf("silent DNS: %s", cancelled.out.c_str());
}

}  // namespace
