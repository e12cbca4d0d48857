/*
 * Turns lifetime CPU counters of threads and of the process into short texts for a log line. Raw
 * times, ids and names come in through the MachThreads seam as readings; the sampler subtracts the
 * totals it kept from its previous call, and the text function prints what is left. ProcessReading
 * does the same for the whole process. Both keep state between calls, so the interval passed in
 * has to be the time since the previous call on the same object.
 */
#include "plugin/threads.h"

#include <algorithm>
#include <limits>

#include "kwo/strfmt.h"

namespace kwo_plugin::threads {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

uint64_t non_negative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// A counter that went backwards, say from 100 to 90, counts as 0 instead of wrapping to a huge
// number.
uint64_t difference(uint64_t previous, uint64_t current) { return current > previous ? current - previous : 0; }

// The length of the well-formed UTF-8 sequence at `s[i]`, or, when there is
// none, minus the length of its maximal subpart: the lead byte and the
// continuation bytes that could still have led to a well-formed sequence.
long utf8_at(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    // These bounds apply to the second byte only. Narrowing them rejects overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    size_t k = 1;
    for (; k < length && i + k < s.size(); ++k) {
        const uint8_t b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
    }
    // E2 82 41 stops at k = 2 and gives -2: one replacement for the two bytes, then 41 is read
    // afresh as "A". As k is at least 1, the caller's loop always moves on.
    return k == length ? long(length) : -long(k);
}

}  // namespace

uint64_t cpu_ns(int64_t seconds, int64_t micros) {
    return saturating_add(saturating_mul(non_negative(seconds), 1'000'000'000),
                          saturating_mul(non_negative(micros), 1'000));
}

uint64_t cpu_ns(const BasicInfo& info) {
    return saturating_add(cpu_ns(info.user_s, info.user_us), cpu_ns(info.system_s, info.system_us));
}

uint64_t cpu_ns(const RusageReading& r) {
    return saturating_add(cpu_ns(r.utime_s, r.utime_us), cpu_ns(r.stime_s, r.stime_us));
}

std::string name_text(const std::array<char, 64>& bytes) {
    // Without a NUL the search ends at the array's end and all 64 bytes count.
    const std::string_view raw(bytes.data(), std::find(bytes.begin(), bytes.end(), '\0') - bytes.begin());
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const long n = utf8_at(raw, i);
        if (n > 0) {
            text.append(raw.substr(i, size_t(n)));
            i += size_t(n);
        } else {
            text += "\xEF\xBF\xBD";
            i += size_t(-n);
        }
    }
    return text;
}

std::optional<std::vector<Reading>> read_threads_with(MachThreads& mach) {
    std::optional<std::vector<MachThreads::Port>> ports = mach.task_threads();
    if (!ports) return std::nullopt;
    std::vector<Reading> readings;
    readings.reserve(ports->size());
    for (const MachThreads::Port port : *ports) {
        const std::optional<BasicInfo> basic = mach.basic_info(port);
        const std::optional<uint64_t> id = basic ? mach.identifier(port) : std::nullopt;
        if (basic && id) {
            const PthreadName name = mach.pthread_name(port);
            std::string text = name.kind == PthreadName::Named ? name_text(name.bytes) : std::string();
            // Covers a thread without a pthread, a failed name call and a name that is empty.
            if (text.empty()) text = kwo::strfmt("tid%llu", static_cast<unsigned long long>(*id));
            readings.push_back({std::move(text), *id, cpu_ns(*basic)});
        }
        // Outside the condition, so a thread that gave no reading still has its port released.
        mach.release_port(port);
    }
    mach.release_list(saturating_mul(ports->size(), 4));
    return readings;
}

#if !__APPLE__
std::vector<Reading> read_threads() { return {}; }
#endif

double share_of(uint64_t cpu_ns, double interval_s) {
    return static_cast<double>(cpu_ns) / (interval_s * 1e9) * 100.0;
}

std::vector<Listed> ThreadSampler::sample(const std::vector<Reading>& readings, double interval_s,
                                          bool tick_completed) {
    std::vector<Listed> listed;
    std::unordered_map<uint64_t, uint64_t> next;
    next.reserve(readings.size());
    // Without listing, the loop still records every total, so the next call has a baseline.
    const bool listing = tick_completed && interval_s > 0.0;
    for (const Reading& r : readings) {
        const auto before = previous_.find(r.id);
        const uint64_t used = before == previous_.end() ? r.cpu_ns : difference(before->second, r.cpu_ns);
        if (listing) {
            const double share = share_of(used, interval_s);
            // Compared before rounding: 50 ms in 1 s is 5.0 and listed, while 4.9 is left out
            // though it would print as 5%.
            if (share >= LIST_SHARE) listed.push_back({r.name, share});
        }
        next[r.id] = r.cpu_ns;
    }
    // Replacing the map drops threads that have ended, so it can't grow with their ids.
    previous_ = std::move(next);
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.share > b.share; });
    if (listed.size() > MAX_LISTED) listed.resize(MAX_LISTED);
    return listed;
}

std::string per_thread_text(const std::vector<Listed>& listed) {
    if (listed.empty()) return " -";
    std::string text;
    for (const Listed& l : listed) {
        std::string name = l.name;
        // Spaces separate the entries: "audio io" at 12.6 becomes " audio_io=13%".
        std::replace(name.begin(), name.end(), ' ', '_');
        text += kwo::strfmt(" %s=%.0f%%", name.c_str(), l.share);
    }
    return text;
}

void ProcessReading::keep(const std::optional<RusageReading>& r) {
    // After a failed read the kept totals are older than one interval, so the next tick gives no
    // text and only sets a new baseline.
    ok_ = r.has_value();
    if (!r) return;  // the older values stay
    cpu_ns_ = cpu_ns(*r);
    nivcsw_ = non_negative(r->nivcsw);
}

void ProcessReading::start(Rusage& rusage) { keep(rusage.read()); }

std::string ProcessReading::trailing(Rusage& rusage, double interval_s) {
    const std::optional<RusageReading> r = rusage.read();
    std::string text;
    if (r && ok_ && interval_s > 0.0) {
        const double share = share_of(difference(cpu_ns_, cpu_ns(*r)), interval_s);
        text = kwo::strfmt(" cpu=%.0f%% nivcsw=+%llu", share,
                           static_cast<unsigned long long>(difference(nivcsw_, non_negative(r->nivcsw))));
    }
    // Has to follow the text, which needs the previous totals that this overwrites.
    keep(r);
    return text;
}

}  // namespace kwo_plugin::threads
