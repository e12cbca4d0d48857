// The MIDI-in assembler over any input: each step is one byte of kind and its
// operands (a buffer of 0..255 bytes, prepared or not; start; stop; reset;
// close and a fresh open; a packet of four bytes at a later time). Checked:
// no byte stored past a buffer, bytes recorded within its length, and the
// returned bytes, in order, a subsequence of the packets' system-exclusive
// bytes in which an 0xF0 only opens a buffer and an 0xF7 only ends one.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "windows/mme/tools/midi_in_script.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "midi-in: %s\n", what);
        std::abort();
    }
}

// The bytes a packet hands the assembler as system-exclusive bytes.
void SysexCandidates(uint32_t event, std::vector<uint8_t>& into) {
    const uint8_t code = event & 0xF;
    const uint8_t b1 = (event >> 8) & 0xFF;
    const int count = code == 4 || code == 7 ? 3 : code == 6 ? 2 : code == 5 && b1 != 0xF6 ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        into.push_back(static_cast<uint8_t>(event >> (8 * (i + 1))));
    }
}

struct Session {
    mme::MidiInScript script;
    std::vector<uint8_t> candidates;
    size_t matched = 0;  // of the candidates, those the returned bytes used
    size_t returned_seen = 0;
};

// The bytes returned since the last look, against the candidates fed.
void CheckReturned(Session& session) {
    const std::vector<uint8_t>& returned = session.script.returned_bytes();
    for (; session.returned_seen < returned.size(); ++session.returned_seen) {
        const uint8_t byte = returned[session.returned_seen];
        while (session.matched < session.candidates.size() && session.candidates[session.matched] != byte) {
            ++session.matched;
        }
        Check(session.matched < session.candidates.size(), "a returned byte that no packet sent in that order");
        ++session.matched;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto session = std::make_unique<Session>();
    uint32_t now = 10000;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const uint8_t kind = next();
        now += kind >> 4;
        switch (kind & 0x7) {
        case 0: session->script.add_buffer(next(), (kind & 0x8) == 0); break;
        case 1: session->script.start(now); break;
        case 2: session->script.stop(now); break;
        case 3: session->script.reset(now); break;
        case 4:
            session->script.close(now);
            CheckReturned(*session);
            Check(!session->script.overran(), "a byte stored past a buffer");
            session = std::make_unique<Session>();
            break;
        default: {
            uint32_t event = 0;
            for (int i = 0; i < 4; ++i) {
                event |= static_cast<uint32_t>(next()) << (8 * i);
            }
            SysexCandidates(event, session->candidates);
            session->script.packet(now, event);
            break;
        }
        }
        Check(!session->script.overran(), "a byte stored past a buffer");
        CheckReturned(*session);
    }
    // Within each returned buffer: 0xF0 first only, 0xF7 last only.
    const std::string& output = session->script.output();
    size_t line = 0;
    while (line < output.size()) {
        const size_t end = output.find('\n', line);
        const std::string text = output.substr(line, end - line);
        line = end + 1;
        if (text.rfind("long ", 0) != 0 && text.rfind("error ", 0) != 0) {
            continue;
        }
        const size_t hex = text.find(' ', text.find(' ') + 1) + 1;
        const std::string bytes = text.substr(hex, text.find(' ', hex) - hex);
        for (size_t i = 0; bytes != "-" && i + 1 < bytes.size(); i += 2) {
            const std::string pair = bytes.substr(i, 2);
            Check(pair != "f0" || i == 0, "an 0xF0 inside a returned buffer");
            Check(pair != "f7" || i + 2 == bytes.size(), "an 0xF7 before a returned buffer's end");
        }
    }
    return 0;
}
