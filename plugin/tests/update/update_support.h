#pragma once
// What the release check's tests share: a CA and a server certificate made
// with the openssl command, the loopback HTTPS server (https_server.py) run as
// a child process, sockets that refuse or hang a connection, a fixture with
// its own settings folder, no proxy and captured warnings, and a run of
// kwo-update-check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support.h"
#include "kwo/log.h"
#include "plugin/update.h"

namespace update_test {

namespace fs = std::filesystem;
namespace update = kwo_plugin::update;
using Clock = std::chrono::steady_clock;
using plugin_test::TempDir;

extern "C" char** environ;

inline std::string read_file(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds since the Unix epoch.
inline uint64_t now_seconds() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Whether one of `warnings` begins with `start`.
inline bool has_warning(const std::vector<std::string>& warnings, std::string_view start) {
    for (const auto& w : warnings)
        if (w.starts_with(start)) return true;
    return false;
}

// An answer body with this tag and url, and `extra` members.
inline std::string answer(std::string_view tag, std::string_view url, std::string_view extra = "") {
    return "{\"tag_name\": \"" + std::string(tag) + "\", \"html_url\": \"" + std::string(url) + "\"" +
           std::string(extra) + "}";
}

// A CA, and a certificate for localhost and 127.0.0.1 signed by it.
struct Certs {
    Certs() {
        write_file(dir / "ext.cnf",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        const std::string d = "'" + dir.path().string() + "/";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "openssl req -x509" + key + " -keyout " + d + "ca.key' -out " + d +
            "ca.pem' -days 2 -subj /CN=kwo-test-ca && openssl req" + key + " -keyout " + d +
            "server.key' -out " + d + "server.csr' -subj /CN=localhost && openssl x509 -req -in " + d +
            "server.csr' -CA " + d + "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial -out " + d +
            "server.pem' -days 2 -extfile " + d + "ext.cnf' 2>/dev/null >/dev/null";
        ok = std::system(script.c_str()) == 0 && fs::exists(dir / "server.pem");
    }
    fs::path ca() const { return dir / "ca.pem"; }
    fs::path cert() const { return dir / "server.pem"; }
    fs::path key() const { return dir / "server.key"; }

    TempDir dir;
    bool ok = false;
};

// https_server.py as a child process on 127.0.0.1; killed at the end.
class Server {
  public:
    Server(const Certs& certs, std::vector<std::string> mode) {
        log_ = dir_ / "log";
        write_file(log_, "");
        std::vector<std::string> args = {"python3", KWO_UPDATE_SERVER_PY, "--cert", certs.cert().string(),
                                         "--key",   certs.key().string(), "--log",  log_.string()};
        args.insert(args.end(), mode.begin(), mode.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = line.empty() ? 0 : uint16_t(std::stoul(line));
    }
    // A server answering `status` with `body`.
    static std::vector<std::string> answering(const fs::path& dir, int status, std::string_view body) {
        write_file(dir / "body", body);
        return {"--status", std::to_string(status), "--body", (dir / "body").string()};
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }
    // The log: "connect" per connection, "GET <path> <agent>" per request.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t connections() const {
        size_t n = 0;
        for (const auto& line : log()) n += line == "connect";
        return n;
    }

  private:
    TempDir dir_;
    fs::path log_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A TCP socket on 127.0.0.1 that is bound but, after `listen`, never
// accepts; without listening, its port is closed once it goes.
class Socket {
  public:
    Socket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        for (int fd : fillers_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }
    // Listens with the shortest backlog and fills it, so that a further
    // connection hangs in the handshake.
    bool listen_full() {
        if (::listen(fd_, 0) != 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        for (int k = 0; k < 4; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Every test: a settings folder of its own, no proxy (libcurl honours the
// variables), the endpoint on a closed port until the test points it
// elsewhere, warnings captured, and no check left behind.
class UpdateTest : public ::testing::Test {
  protected:
    UpdateTest() {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
            settings.env.set(name, std::nullopt);
        Socket closed;
        closed.close();
        point_at(closed.port());
        kwo::log::set_sink([this](kwo::log::Level level, const char*, const std::string& message) {
            std::lock_guard guard(lock_);
            if (level <= kwo::log::Level::Warn) warnings_.push_back(message);
        });
        update::set_status(update::NotChecked{});
    }
    ~UpdateTest() override {
        update::shutdown();
        kwo::log::set_sink({});
        update::set_endpoint({});
    }
    // A test server in `mode` with the endpoint pointed at it, or none (and
    // the test failed) when it could not start.
    std::unique_ptr<Server> serve(std::vector<std::string> mode) {
        if (!certs.ok) {
            ADD_FAILURE() << "openssl made no certificates";
            return nullptr;
        }
        auto server = std::make_unique<Server>(certs, std::move(mode));
        if (server->port() == 0) {
            ADD_FAILURE() << "the test server did not start";
            return nullptr;
        }
        point_at(server->port());
        return server;
    }
    // A test server answering `status` with `body`.
    std::unique_ptr<Server> serve_answer(int status, std::string_view body) {
        return serve(Server::answering(scratch.path(), status, body));
    }
    void point_at(uint16_t port) { update::set_endpoint({"127.0.0.1", port, certs.ca().string()}); }
    std::vector<std::string> warnings() {
        std::lock_guard guard(lock_);
        return warnings_;
    }
    fs::path record_file() const { return settings.settings() / update::RECORD_FILE; }
    // Waits (at most `limit` seconds) for the check to end.
    bool wait_idle(double limit = 15) {
        const auto start = Clock::now();
        while (update::IN_FLIGHT.load()) {
            if (seconds_since(start) > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    plugin_test::SettingsEnv settings;
    Certs certs;
    TempDir scratch;

  private:
    std::mutex lock_;
    std::vector<std::string> warnings_;
};

}  // namespace update_test
