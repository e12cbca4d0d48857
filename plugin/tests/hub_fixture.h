#pragma once
// What the Hub's tests share: a settings folder of the test's own, a starter
// that builds fake engines on the synthetic worker, keeps the Config of every
// start and can hold a start until the test lets it go, and audio ports made
// without an engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "plugin/hub.h"

namespace hub_test {

namespace fs = std::filesystem;
using kwo_engine::AudioPort;
using kwo_engine::CardMode;
using kwo_engine::engine::Config;
using kwo_plugin::hub::Hub;

// XDG_DATA_HOME on a fresh temporary folder (HOME kept), both put back and
// the folder removed at the end of the scope.
class Home {
  public:
    Home() : old_xdg_(get("XDG_DATA_HOME")), old_home_(get("HOME")) {
        std::string pattern = (fs::temp_directory_path() / "kwo-hub-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
        ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    ~Home() {
        put("XDG_DATA_HOME", old_xdg_);
        put("HOME", old_home_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // The settings folder the hub finds.
    fs::path settings() const { return dir_ / "KWO Emulator"; }
    // Neither XDG_DATA_HOME nor HOME: no settings folder at all.
    void remove_all_homes() {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
    }

  private:
    static std::optional<std::string> get(const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }
    fs::path dir_;
    std::optional<std::string> old_xdg_;
    std::optional<std::string> old_home_;
};

// Waits for `done` in steps of a millisecond, for at most ten seconds.
inline bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The engines a hub started: each start's Config and shared record, the
// workers still running, and a gate that holds starts while it is closed.
class FakeEngines {
  public:
    Hub::Starter starter() {
        return [s = state_](Config config) -> kwo::Result<kwo_engine::EngineHandle> {
            {
                std::unique_lock g(s->lock);
                s->configs.push_back(config);
                ++s->entered;
                s->changed.notify_all();
                s->changed.wait(g, [&] { return s->open; });
                if (s->fail) return kwo::fail("Resource temporarily unavailable");
            }
            auto handle = kwo_engine::engine::detail::start_with(
                std::move(config), [s](kwo_engine::engine::WorkerStart start) {
                    ++s->alive;
                    kwo_engine::engine::detail::synthetic_worker(std::move(start), nullptr);
                    --s->alive;
                });
            if (handle) {
                std::lock_guard g(s->lock);
                s->engines.push_back(handle->shared());
            }
            return handle;
        };
    }
    void install(Hub& hub) { hub.set_starter(starter()); }

    // Starts wait at the gate until release().
    void hold() {
        std::lock_guard g(state_->lock);
        state_->open = false;
    }
    void release() {
        std::lock_guard g(state_->lock);
        state_->open = true;
        state_->changed.notify_all();
    }
    // Waits until `n` starts in all have reached the starter.
    void wait_entered(size_t n) {
        std::unique_lock g(state_->lock);
        state_->changed.wait(g, [&] { return state_->entered >= n; });
    }
    void fail_starts(bool on) {
        std::lock_guard g(state_->lock);
        state_->fail = on;
    }

    size_t starts() {
        std::lock_guard g(state_->lock);
        return state_->configs.size();
    }
    Config config(size_t i) {
        std::lock_guard g(state_->lock);
        return state_->configs.at(i);
    }
    Config last_config() {
        std::lock_guard g(state_->lock);
        return state_->configs.back();
    }
    // The shared record of the i-th engine that started.
    std::shared_ptr<kwo_engine::Shared> engine(size_t i) {
        std::lock_guard g(state_->lock);
        return state_->engines.at(i);
    }
    int alive() const { return state_->alive.load(); }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Config> configs;
        std::vector<std::shared_ptr<kwo_engine::Shared>> engines;
        size_t entered = 0;
        bool open = true;
        bool fail = false;
        std::atomic<int> alive{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A port over rings of its own; its shared record tells it apart.
inline AudioPort loose_port() {
    return kwo_engine::make_audio_port(64, std::make_shared<kwo_engine::Shared>(64, 1)).port;
}

// Which engine's port `port` is (its shared record), or null.
inline const kwo_engine::Shared* owner(const std::optional<AudioPort>& port) {
    return port ? port->shared().get() : nullptr;
}

}  // namespace hub_test
