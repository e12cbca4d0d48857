/*
 * Cuts a file into whole SysEx messages and works out which device they address. split() is a
 * two-state scan, outside or inside a message, that gives up at the first byte that does not fit,
 * so a caller gets either the full list or an error. target() takes such a list and reads the
 * header bytes.
 */
#include "engine/syx.h"

namespace kwo_engine::syx {

const char* message(SyxError e) {
    switch (e) {
        case SyxError::Empty:
            return "The file holds no SysEx messages.";
        case SyxError::TooLarge:
            return "The file is larger than 4 MB.";
        case SyxError::Unterminated:
            return "The file ends inside a SysEx message.";
        case SyxError::NotSysex:
            return "This is not a SysEx (.syx) file.";
    }
    return "";
}

std::expected<std::vector<Bytes>, SyxError> split(std::span<const uint8_t> bytes) {
    if (bytes.size() > MAX_FILE) return std::unexpected(SyxError::TooLarge);
    std::vector<Bytes> out;
    Bytes cur;
    bool inside = false;
    for (uint8_t c : bytes) {
        if (!inside) {
            // Between messages, real-time bytes are dropped and anything else but F0 rejects the
            // file.
            if (c >= 0xF8) continue;
            if (c != 0xF0) return std::unexpected(SyxError::NotSysex);
            cur.assign(1, c);
            inside = true;
        } else if (c < 0x80 || c >= 0xF8) {
            cur.push_back(c);
        } else if (c == 0xF7) {
            cur.push_back(c);
            out.push_back(std::move(cur));
            cur.clear();
            inside = false;
        } else {
            // A status byte other than F7, even a new F0, means the current message never ended.
            return std::unexpected(SyxError::Unterminated);
        }
    }
    if (inside) return std::unexpected(SyxError::Unterminated);
    if (out.empty()) return std::unexpected(SyxError::Empty);
    return out;
}

uint8_t target(std::span<const Bytes> messages) {
    for (const Bytes& m : messages) {
        // Messages of other makers are passed over; the first F0 41 message settles the answer,
        // even when it is too short to identify.
        if (m.size() <= 1 || m[0] != 0xF0 || m[1] != 0x41) continue;
        if (m.size() <= 3) return TARGET_UNKNOWN;
        if (m[3] == 0x14) return TARGET_MD1;
        if (m.size() == 4 || m[3] != 0) return TARGET_UNKNOWN;
        if (m[4] == 0x53) return TARGET_SYNTH;
        if (m.size() >= 6 && m[4] == 0 && m[5] == 0x0D) return TARGET_MD2;
        return TARGET_UNKNOWN;
    }
    return TARGET_UNKNOWN;
}

}  // namespace kwo_engine::syx
