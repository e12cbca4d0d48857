/*
 * Turns spaced hex text into bytes and bytes back into upper-case hex text, so that message tables
 * and printed results look alike.
 */
#pragma once
// "F0 41 10" <-> bytes, for message tables.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace kwo_engine::testing {

inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Two digits and the terminator fit.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

}  // namespace kwo_engine::testing
