/*
 * Decodes a fuzz target's input and turns each broken rule into an abort, which the fuzzer records
 * as a crash together with the input that led to it. The settings and reply checks can run between
 * requests, while finish comes last because it ends the session.
 */
#include "windows/kernel/fuzz/fuzz_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "windows/kernel/driver.h"

namespace tvkd_fuzz {

uint8_t Input::byte() { return at_ < size_ ? data_[at_++] : 0; }

uint32_t Input::word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The first byte is the lowest: 34 12 at the very end of the input gives 0x1234, the upper
        // half being zeros.
        value |= static_cast<uint32_t>(byte()) << (8 * i);
    }
    return value;
}

std::string_view Input::bytes(size_t count) {
    size_t available = at_ < size_ ? size_ - at_ : 0;
    size_t taken = count < available ? count : available;
    // The view points into the fuzzer's own data, so it is valid only as long as that is; callers
    // must use its size, not count.
    std::string_view view(reinterpret_cast<const char*>(data_ + at_), taken);
    at_ += taken;
    return view;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tvkd fuzz: %s\n", what);
        std::abort();
    }
}

void check_settings() {
    SettingsBlock* settings = TvkdDriverState().Settings;
    check(settings != nullptr, "the driver has no settings block");
    KIRQL irql;
    KeAcquireSpinLock(&settings->Lock, &irql);
    // Both values are copied under one hold of the lock, so they belong to the same moment; the
    // checks follow its release.
    LONG active = settings->Active.BufSize;
    LONG pending = settings->Pending.BufSize;
    KeReleaseSpinLock(&settings->Lock, irql);
    check(active >= 0 && active < kBufSizeCount, "the active BufSize is outside 0..7");
    check(pending >= 0 && pending < kBufSizeCount, "the pending BufSize is outside 0..7");
}

void check_host_controller_reply(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& before) {
    LONG bytes;
    std::memcpy(&bytes, reply.data() + 4, sizeof bytes);
    // This must precede the comparison below, which uses bytes as an offset: at 2048 the tail
    // starts at 8 + 2048 = 2056, the end of a full reply, and is empty.
    check(bytes >= 0 && bytes <= 2048, "the name claims more than the reply holds");
    check(std::memcmp(reply.data(), before.data(), 4) == 0, "the reply's first word was written");
    check(std::equal(reply.begin() + 8 + bytes, reply.end(), before.begin() + 8 + bytes),
          "the reply was written past its name");
}

void finish(tvkd_sim::Session& session) {
    std::vector<std::string> end = session.finish();
    // An empty result counts as a failure too, and the session's lines are printed first because
    // check aborts.
    if (end.empty() || end.back() != "end ok") {
        for (const std::string& line : end) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        check(false, "the driver left something behind");
    }
}

}  // namespace tvkd_fuzz
