#pragma once
// The release check: at most once a day, and only while the user allows it,
// ask the code-hosting service for the project's latest published release,
// keep the answer in "update.txt" in the settings folder, and give the editor
// a status to show. One check runs at a time in the whole process, on the
// thread "kwo-update"; the last plug-in instance to go cancels it at once.
//
// "update.txt" is written in full each time:
//   # KWO Emulator update check. Deleting this file resets it.
//   enabled = true
//   checked = 1700000000
//   tag = v0.1.11                      (only when a release is recorded)
//   url = https://...                  (likewise)
// and read with the line rules of "config.txt", in any order.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/identity.h"

namespace kwo_plugin::update {

inline constexpr const char* RECORD_FILE = "update.txt";
inline constexpr const char* RECORD_HEADER = "# KWO Emulator update check. Deleting this file resets it.";
inline constexpr const char* RUNNING_VERSION = identity::VERSION;
inline constexpr const char* USER_AGENT = "KWO-Emulator/0.1.10";
static_assert(std::string_view(USER_AGENT).substr(13) == RUNNING_VERSION);
// The code-hosting service's public REST API host, and the release's path.
inline constexpr const char* API_HOST = "api.github.com";
inline constexpr const char* RELEASE_PATH = "/repos/morrow-sound/kwo/releases/latest";
inline constexpr uint64_t CHECK_INTERVAL_SECONDS = 86'400;
// Time limits of one check: the whole call, and establishing the connection.
inline constexpr long TOTAL_TIMEOUT_MS = 10'000;
inline constexpr long CONNECT_TIMEOUT_MS = 2'000;
// The longest answer body taken; a longer one fails the call.
inline constexpr size_t MAX_BODY_BYTES = size_t(1) << 20;

struct Version {
    uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

struct Release {
    std::string tag;
    // The release page: "https://" and printable ASCII without "#" (so that
    // it survives "update.txt" and is safe to hand to a browser as one
    // argument).
    std::string url;
    Version version;
    bool operator==(const Release&) const = default;
};

struct Record {
    bool enabled = true;
    // Seconds since the Unix epoch of the last usable answer; 0 for never.
    uint64_t checked = 0;
    std::optional<Release> release;
    bool operator==(const Record&) const = default;
};

struct NotChecked {
    bool operator==(const NotChecked&) const = default;
};
struct Disabled {
    bool operator==(const Disabled&) const = default;
};
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct UpToDate {
    bool operator==(const UpToDate&) const = default;
};
struct Newer {
    std::string tag;
    std::string url;
    Version version;
    bool operator==(const Newer&) const = default;
};
struct Failed {
    bool operator==(const Failed&) const = default;
};
using Status = std::variant<NotChecked, Disabled, Checking, UpToDate, Newer, Failed>;

// "NotChecked", "Disabled", "Checking", "UpToDate", "Newer" or "Failed".
std::string_view status_name(const Status& status);

// Where the check connects: the service's host on port 443 with libcurl's
// own CA bundle, unless tests or the check tool point it elsewhere.
struct Endpoint {
    std::string host = API_HOST;
    uint16_t port = 443;
    // A CA bundle to trust instead of libcurl's own; empty for libcurl's.
    std::string ca_file;
};
// Replaces the endpoint of every later check of the process (tests and the
// check tool only).
void set_endpoint(Endpoint endpoint);
Endpoint endpoint();
// The request URL for `endpoint`.
std::string request_url(const Endpoint& endpoint);

// Process-wide by design: the instances of one host share one check.
// A check thread is running.
extern std::atomic<bool> IN_FLIGHT;
// The editor's first frame of the process has read the record and settled.
extern std::atomic<bool> STARTED;
// Serialises the read-modify-write of "update.txt".
extern std::mutex FILE_LOCK;

// "update.txt" of the settings folder; a missing folder, a missing or
// unreadable file (or one that is not UTF-8) gives the default record. Takes
// no lock.
Record read_record();
// The record read from the text of an "update.txt".
Record record_from(std::string_view text);
// The text of "update.txt" for `record`.
std::string record_text(const Record& record);
// Writes "update.txt" into the settings folder (created when missing); a
// failure is logged as a warning. Takes no lock; does nothing without a
// settings folder.
void write_record(const Record& record);

// Starts a check when `record` is enabled, due and no check runs; always
// sets the status the record implies.
void settle(const Record& record);
Status status();
void set_status(Status status);
Status status_of(const Record& record);

// A release from a tag and url, or none when the tag is not a version or the
// url is not "https://" followed by printable ASCII without "#".
std::optional<Release> release_from(std::string_view tag, std::string_view url);
// "1.2.3" or "v1.2.3" as three numbers, each of ASCII digits fitting 32 bits.
std::optional<Version> parse_version(std::string_view text);

// The outcome of an answer body: the release, or none when it is not JSON,
// a draft or prerelease, or lacks a usable tag and url.
std::optional<Release> release_in_answer(std::string_view body);

// Cancels a running check and joins its thread, then clears STARTED (the last
// plug-in instance to go).
void shutdown();

}  // namespace kwo_plugin::update
