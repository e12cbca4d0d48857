/*
 * Turns text commands into calls on the MIDI-in decoder and plays the port that the decoder calls
 * back: it lends the front buffer of a queue, takes finished buffers back and supplies the time.
 * What comes back is appended to one output text. Commands that carry a time set the clock before
 * anything else, because the decoder reads it through the port. Decoder state, queue and output
 * last from line to line, so the order of commands matters.
 */
#include "windows/mme/tools/midi_in_script.h"

#include <cstdlib>
#include <sstream>

#include "kwo/strfmt.h"

namespace mme {

namespace {

// Sits one byte past a buffer's usable length; a different value there on return means a write
// went too far.
constexpr uint8_t kGuard = 0xA5;

// The dash keeps the bytes field from being empty, so a line has the same number of words either
// way.
std::string Hex(const uint8_t* bytes, uint32_t count) {
    if (count == 0) {
        return "-";
    }
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        text += kwo::strfmt("%02x", bytes[i]);
    }
    return text;
}

bool Number(const std::string& word, uint32_t& value) {
    if (word.empty()) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(word.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the result, so a large negative number could pass
    // the range check; the sign is tested apart. Base 0 takes 0x as hex and a leading 0 as octal:
    // 010 is 8.
    if (*end != 0 || parsed > 0xFFFFFFFFull || word[0] == '-') {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool Packet(const std::string& word, uint32_t& event) {
    if (word.size() != 8) {
        return false;
    }
    event = 0;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const std::string pair = word.substr(2 * i, 2);
        const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
        // strtoul would skip a space or take a sign, so "+1" would pass as a byte. Byte 0 goes to
        // the low bits: 09903c64 becomes 0x643c9009.
        if (*end != 0 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') {
            return false;
        }
        event |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return true;
}

}  // namespace

// The view points into the queued buffer itself, so the recorded count carries over from packet to
// packet. Its pointers hold until return_head takes that buffer off the queue.
bool MidiInScript::head(MidiInBufferView& view) {
    if (queue_.empty()) {
        return false;
    }
    Buffer& buffer = queue_.front();
    view.data = buffer.data.data();
    view.length = static_cast<uint32_t>(buffer.data.size() - 1);
    view.recorded = &buffer.recorded;
    return true;
}

void MidiInScript::return_head(uint32_t message, uint32_t time) {
    Buffer buffer = std::move(queue_.front());
    queue_.pop_front();
    const uint32_t length = static_cast<uint32_t>(buffer.data.size() - 1);
    if (buffer.data[length] != kGuard || buffer.recorded > length) {
        overran_ = true;
    }
    // Caps the bytes copied and printed so that the guard byte stays out; the printed length is
    // still the recorded one.
    const uint32_t count = buffer.recorded > length ? length : buffer.recorded;
    returned_bytes_.insert(returned_bytes_.end(), buffer.data.begin(), buffer.data.begin() + count);
    output_ += kwo::strfmt("%s %u %s %u\n", message == kMimLongData ? "long" : "error", buffer.recorded,
                           Hex(buffer.data.data(), count).c_str(), time);
}

void MidiInScript::short_message(uint32_t message, uint32_t time) {
    output_ += kwo::strfmt("data %08x %u\n", message, time);
}

uint32_t MidiInScript::add_buffer(uint32_t length, bool prepared) {
    uint32_t code = 0;
    // Being unprepared is tested first, so an empty unprepared buffer answers 64, not 11.
    if (!prepared) {
        code = 64;
    } else if (length == 0) {
        code = 11;
    }
    if (code != 0) {
        output_ += kwo::strfmt("refused %u\n", code);
        return code;
    }
    Buffer buffer;
    buffer.data.assign(length + 1, 0);
    buffer.data[length] = kGuard;
    queue_.push_back(std::move(buffer));
    return 0;
}

void MidiInScript::start(uint32_t now) {
    now_ = now;
    StartMidiInput(state_, *this);
}

void MidiInScript::stop(uint32_t now) {
    now_ = now;
    if (state_.started) {
        // Cleared before the flush, and only when input was running: a second stop, or a reset
        // after a stop, flushes nothing.
        state_.started = 0;
        FlushStoppedMidiInput(state_, *this);
    }
}

void MidiInScript::give_back_all() {
    while (!queue_.empty()) {
        // Zeroing the count drops what was collected, so a buffer holding three bytes still prints
        // "long 0 - 0".
        queue_.front().recorded = 0;
        return_head(kMimLongData, 0);
    }
}

void MidiInScript::reset(uint32_t now) {
    // Stopping first lets a half-filled buffer come back as an error with its bytes, before the
    // remaining ones return empty. close skips that flush, so there the same buffer returns with 0
    // bytes.
    stop(now);
    give_back_all();
}

void MidiInScript::close(uint32_t now) {
    now_ = now;
    state_.started = 0;
    give_back_all();
    output_ += "close\n";
}

void MidiInScript::packet(uint32_t now, uint32_t event) {
    now_ = now;
    DecodeMidiInEvent(state_, *this, event);
}

kwo::Status MidiInScript::run_line(const std::string& line) {
    // Without a '#', find gives npos and substr keeps the whole line. A blank or comment-only line
    // then has no words and succeeds.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        return {};
    }
    const std::string& verb = words[0];
    uint32_t value = 0;
    if (verb == "buf" && (words.size() == 2 || (words.size() == 3 && words[2] == "unprepared")) &&
        Number(words[1], value)) {
        add_buffer(value, words.size() == 2);
        return {};
    }
    // An unknown verb with a valid number falls through to the failure at the end.
    if (words.size() == 2 && Number(words[1], value)) {
        if (verb == "start") {
            start(value);
            return {};
        }
        if (verb == "stop") {
            stop(value);
            return {};
        }
        if (verb == "reset") {
            reset(value);
            return {};
        }
        if (verb == "close") {
            close(value);
            return {};
        }
    }
    uint32_t event = 0;
    if (verb == "pkt" && words.size() == 3 && Number(words[1], value) && Packet(words[2], event)) {
        packet(value, event);
        return {};
    }
    return kwo::fail("bad midiin command: %s", line.c_str());
}

// Lines before a bad one have already taken effect, and their output stays.
kwo::Status MidiInScript::run(const std::string& script) {
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        if (auto status = run_line(line); !status) {
            return status;
        }
    }
    return {};
}

}  // namespace mme
