#include "plugin/update.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "kwo/log.h"
#include "kwo/strfmt.h"
#include "plugin/config.h"

namespace kwo_plugin::update {

namespace {

constexpr const char* LOG = "kwo_plugin::update";
constexpr const char* CANCELLED = "the update check was cancelled";

// One check's HTTP agent: a fresh easy handle in a multi handle of its own,
// so that nothing is shared with another check, and the cancel flag that the
// transfer loop reads on every turn. Shared by the check thread and CHECK;
// the handles go when the last share does, which is after the thread ended.
struct Agent {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::string body;
    bool too_large = false;
    char error[CURL_ERROR_SIZE] = {};

    Agent() = default;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // Ends a waiting transfer at once: the loop wakes and sees the flag.
    void shut_down() {
        cancel->store(true, std::memory_order_release);
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
};

struct RunningCheck {
    std::thread thread;
    std::shared_ptr<Agent> agent;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Process-wide by design, like IN_FLIGHT, STARTED and FILE_LOCK: the
// instances of one host share one status, one check and one endpoint.
struct {
    std::mutex lock;
    Status value = NotChecked{};
} STATUS;
struct CheckCell {
    std::mutex lock;
    std::optional<RunningCheck> value;
    // A process that exits with a check never shut down (its host left an
    // instance alive) lets the thread go rather than abort in its destructor.
    ~CheckCell() {
        if (value && value->thread.joinable()) value->thread.detach();
    }
} CHECK;
struct {
    std::mutex lock;
    Endpoint value;
} ENDPOINT;
// libcurl's global set-up, once per process; it also pins libcurl in memory:
// a name lookup abandoned by a cancelled or timed-out check runs on inside
// libcurl, and a host that unloads the plug-in must not unmap the code that
// thread returns into.
std::once_flag CURL_ONCE;

void set_up_curl() {
    std::call_once(CURL_ONCE, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Never closed: the handle is the pin.
        (void)::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : uint64_t(seconds);
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits that fit `T`.
template <class T>
std::optional<T> parse_digits(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    T value{};
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* agent = static_cast<Agent*>(user);
    const size_t n = size * count;
    if (n > MAX_BODY_BYTES - agent->body.size()) {
        agent->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    agent->body.append(data, n);
    return n;
}

std::shared_ptr<Agent> make_agent(const Endpoint& where) {
    set_up_curl();
    auto agent = std::make_shared<Agent>();
    agent->cancel = std::make_shared<std::atomic<bool>>(false);
    agent->easy = curl_easy_init();
    agent->multi = curl_multi_init();
    CURL* easy = agent->easy;
    if (easy == nullptr || agent->multi == nullptr) return agent;
    const std::string url = request_url(where);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());  // libcurl copies strings
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    // A lookup still running at a time-out or cancellation is abandoned
    // rather than waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, agent->error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, agent.get());
    if (!where.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, where.ca_file.c_str());
    return agent;
}

// The transfer, driven turn by turn so that the cancel flag is seen at once:
// the body, or the description of the failure.
std::expected<std::string, std::string> perform(Agent& agent) {
    if (agent.easy == nullptr || agent.multi == nullptr)
        return std::unexpected("libcurl could not create a transfer");
    if (const CURLMcode mc = curl_multi_add_handle(agent.multi, agent.easy); mc != CURLM_OK)
        return std::unexpected(curl_multi_strerror(mc));
    const auto cancelled = [&] { return agent.cancel->load(std::memory_order_acquire); };
    for (;;) {
        if (cancelled()) return std::unexpected(CANCELLED);
        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(agent.multi, &running); mc != CURLM_OK)
            return std::unexpected(curl_multi_strerror(mc));
        if (running == 0) break;
        if (cancelled()) return std::unexpected(CANCELLED);
        // Returns on activity, on libcurl's own next timer, or on a wake-up.
        if (const CURLMcode mc = curl_multi_poll(agent.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
            return std::unexpected(curl_multi_strerror(mc));
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(agent.multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (agent.too_large) return std::unexpected("the answer is larger than 1 MiB");
    if (result != CURLE_OK) {
        std::string text = agent.error[0] != '\0' ? agent.error : curl_easy_strerror(result);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return std::unexpected(text);
    }
    return std::move(agent.body);
}

// The thread "kwo-update".
void run_check(const std::shared_ptr<Agent>& agent) {
    ::pthread_setname_np(::pthread_self(), "kwo-update");
    std::optional<Release> outcome;
    if (auto body = perform(*agent); !body) {
        KWO_WARN(LOG, "the update check failed: %s", body.error().c_str());
    } else if (outcome = release_in_answer(*body); !outcome) {
        KWO_WARN(LOG, "the update check got no usable release");
    }
    Status next;
    {
        // Read again: the user may have switched the check off meanwhile.
        std::lock_guard guard(FILE_LOCK);
        Record record = read_record();
        if (outcome) {
            record.checked = now_seconds();
            record.release = outcome;
            write_record(record);
        }
        if (!record.enabled)
            next = Disabled{};
        else if (!outcome)
            next = Failed{};
        else
            next = status_of(record);
    }
    set_status(std::move(next));
    IN_FLIGHT.store(false, std::memory_order_release);
}

}  // namespace

// Process-wide by design (see the header).
std::atomic<bool> IN_FLIGHT{false};
std::atomic<bool> STARTED{false};
std::mutex FILE_LOCK;

std::string_view status_name(const Status& status) {
    static constexpr std::string_view NAMES[] = {"NotChecked", "Disabled", "Checking",
                                                 "UpToDate",   "Newer",    "Failed"};
    static_assert(std::size(NAMES) == std::variant_size_v<Status>);
    return NAMES[status.index()];
}

void set_endpoint(Endpoint where) {
    std::lock_guard guard(ENDPOINT.lock);
    ENDPOINT.value = std::move(where);
}

Endpoint endpoint() {
    std::lock_guard guard(ENDPOINT.lock);
    return ENDPOINT.value;
}

std::string request_url(const Endpoint& where) {
    std::string url = "https://" + where.host;
    if (where.port != 443) url += kwo::strfmt(":%u", unsigned(where.port));
    return url + RELEASE_PATH;
}

Record record_from(std::string_view text) {
    Record record;
    if (!config::valid_utf8(text)) return record;
    std::optional<std::string> tag, url;
    config::for_each_line(text, [&](std::string_view line, std::string_view) {
        const auto setting = config::parse_line(line);
        if (!setting) return;
        const auto [key, value] = *setting;
        if (key == "enabled") {
            if (value == "true") record.enabled = true;
            if (value == "false") record.enabled = false;
        } else if (key == "checked") {
            const auto checked = parse_digits<uint64_t>(value.starts_with('+') ? value.substr(1) : value);
            if (checked) record.checked = *checked;
        } else if (key == "tag") {
            tag = std::string(value);
        } else if (key == "url") {
            url = std::string(value);
        }
    });
    if (tag && url) record.release = release_from(*tag, *url);
    return record;
}

Record read_record() {
    const auto dir = config::app_support_dir();
    if (!dir) return {};
    const auto text = config::read_whole(*dir / RECORD_FILE);
    if (!text) return {};
    return record_from(*text);
}

std::string record_text(const Record& record) {
    std::string text = std::string(RECORD_HEADER) + "\n";
    text += record.enabled ? "enabled = true\n" : "enabled = false\n";
    text += kwo::strfmt("checked = %llu\n", static_cast<unsigned long long>(record.checked));
    if (record.release) text += "tag = " + record.release->tag + "\nurl = " + record.release->url + "\n";
    return text;
}

void write_record(const Record& record) {
    const auto dir = config::app_support_dir();
    if (!dir) return;
    if (auto ok = config::replace_file(*dir, RECORD_FILE, record_text(record)); !ok)
        KWO_WARN(LOG, "could not save the update check: %s", ok.error().message().c_str());
}

Status status() {
    std::lock_guard guard(STATUS.lock);
    return STATUS.value;
}

void set_status(Status next) {
    std::lock_guard guard(STATUS.lock);
    STATUS.value = std::move(next);
}

Status status_of(const Record& record) {
    if (!record.enabled) return Disabled{};
    if (!record.release) return NotChecked{};
    const Version running = parse_version(RUNNING_VERSION).value_or(Version{});
    if (running < record.release->version)
        return Newer{record.release->tag, record.release->url, record.release->version};
    return UpToDate{};
}

void settle(const Record& record) {
    if (!record.enabled) {
        set_status(Disabled{});
        return;
    }
    if (IN_FLIGHT.load(std::memory_order_acquire)) {
        set_status(Checking{});
        return;
    }
    set_status(status_of(record));
    const uint64_t now = now_seconds();
    const bool due = now < record.checked || now - record.checked >= CHECK_INTERVAL_SECONDS;
    if (!due) return;
    if (IN_FLIGHT.exchange(true, std::memory_order_acq_rel)) return;
    set_status(Checking{});
    auto agent = make_agent(endpoint());

    std::lock_guard guard(CHECK.lock);
    if (CHECK.value) {
        // An earlier check that has ended (IN_FLIGHT was false): joined here.
        RunningCheck old = std::move(*CHECK.value);
        CHECK.value.reset();
        if (old.thread.joinable()) old.thread.join();
    }
    try {
        std::thread thread([agent] { run_check(agent); });
        CHECK.value = RunningCheck{std::move(thread), agent, agent->cancel};
    } catch (const std::system_error& e) {
        KWO_WARN(LOG, "could not start the update check: %s", e.code().message().c_str());
        set_status(Failed{});
        IN_FLIGHT.store(false, std::memory_order_release);
    }
}

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    uint32_t parts[3];
    for (int k = 0; k < 3; ++k) {
        const size_t dot = text.find('.');
        if ((k < 2) != (dot != std::string_view::npos)) return std::nullopt;
        const auto part = parse_digits<uint32_t>(text.substr(0, dot));
        if (!part) return std::nullopt;
        parts[k] = *part;
        text = k < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::optional<Release> release_from(std::string_view tag, std::string_view url) {
    const auto version = parse_version(tag);
    if (!version || url.size() < 8 || !url.starts_with("https://")) return std::nullopt;
    // Printable ASCII without "#": the url goes into "update.txt" as one line
    // and is read back whole, and is handed to the browser as it is.
    for (const char c : url)
        if (c < 0x21 || c > 0x7E || c == '#') return std::nullopt;
    return Release{std::string(tag), std::string(url), *version};
}

std::optional<Release> release_in_answer(std::string_view body) {
    const auto answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
    const auto flag = [&](const char* name) {
        const auto it = answer.find(name);
        return it != answer.end() && it->is_boolean() && it->get<bool>();
    };
    if (flag("draft") || flag("prerelease")) return std::nullopt;
    const auto tag = answer.find("tag_name"), url = answer.find("html_url");
    if (tag == answer.end() || url == answer.end() || !tag->is_string() || !url->is_string())
        return std::nullopt;
    return release_from(tag->get_ref<const std::string&>(), url->get_ref<const std::string&>());
}

void shutdown() {
    std::lock_guard guard(CHECK.lock);
    if (CHECK.value) {
        RunningCheck check = std::move(*CHECK.value);
        CHECK.value.reset();
        check.cancel->store(true, std::memory_order_release);
        check.agent->shut_down();
        if (check.thread.joinable()) check.thread.join();
    }
    STARTED.store(false, std::memory_order_release);
}

}  // namespace kwo_plugin::update
