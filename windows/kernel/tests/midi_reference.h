// A reference USB-MIDI packetizer of the tests' own, written from the class
// definition's code index numbers (2 and 3 system common, 4 to 7 system
// exclusive start or continue and its three endings, 8 to E channel messages,
// F single bytes) over whole messages, not from the kernel's byte parser.
// Where the class definition says nothing it follows the driver's rules: a
// status byte inside a system-exclusive message ends it with F7; a short
// message is one word (status or running-status data, then data); a reset is
// the sustain and all-notes-off control changes of every channel.
#pragma once

#include <cstdint>
#include <vector>

namespace tvkd_test {

class MidiReference {
  public:
    explicit MidiReference(uint8_t cable = 0) : cable_(static_cast<uint8_t>(cable << 4)) {}

    // Long-message bytes.
    void bytes(const std::vector<uint8_t>& data) {
        for (uint8_t b : data) byte(b);
    }

    void byte(uint8_t b) {
        if (b >= 0xF8) return emit(0xF, b);
        if (b >= 0x80) {
            end_sysex();
            if (b == 0xF7) return;  // an end, or ignored: a running status stays
            data_.clear();
            status_ = 0;
            if (b == 0xF0) {
                sysex_ = true;
                pending_ = {0xF0};
            } else if (b == 0xF6) {
                emit(0x5, 0xF6);
            } else if (b == 0xF1 || b == 0xF2 || b == 0xF3 || b < 0xF0) {
                status_ = b;
            }
            return;
        }
        if (sysex_) {
            pending_.push_back(b);
            if (pending_.size() == 3) {
                emit(0x4, pending_[0], pending_[1], pending_[2]);
                pending_.clear();
            }
            return;
        }
        if (!status_) return;  // stray data
        data_.push_back(b);
        if (data_.size() < data_bytes(status_)) return;
        message(status_, data_);
        data_.clear();
        if (status_ >= 0xF0) status_ = 0;  // system common has no running status
    }

    // A short-message word.
    void short_message(uint32_t word) {
        uint8_t m0 = word & 0xFF, m1 = (word >> 8) & 0xFF, m2 = (word >> 16) & 0xFF;
        if (m0 >= 0xF8) return emit(0xF, m0);
        uint8_t status;
        std::vector<uint8_t> data;
        if (m0 >= 0x80) {
            end_sysex();
            status = m0;
            data = {m1, m2};
        } else {
            status = sysex_ ? 0xF0 : status_;
            end_sysex();
            data = {m0, m1};
        }
        if (status == 0xF7) return;  // nothing, as in a long message
        data_.clear();
        if (status == 0xF0) {
            status_ = 0;
            sysex_ = true;
            pending_ = {0xF0};
            return;
        }
        status_ = 0;
        if (status == 0xF6) return emit(0x5, 0xF6);
        if (status < 0x80 || status == 0xF4 || status == 0xF5) return;
        data.resize(data_bytes(status));
        for (uint8_t d : data) {
            if (d >= 0x80) return;  // the message is dropped, running status cleared
        }
        message(status, data);
        if (status < 0xF0) status_ = status;
    }

    void reset() {
        for (uint8_t channel = 0; channel < 16; channel++) {
            emit(0xB, 0xB0 + channel, 64, 0);
            emit(0xB, 0xB0 + channel, 123, 0);
        }
        status_ = 0;
        sysex_ = false;
        pending_.clear();
        data_.clear();
    }

    std::vector<uint32_t>& packets() { return packets_; }
    uint8_t status() const { return sysex_ ? 0xF0 : status_; }

  private:
    static size_t data_bytes(uint8_t status) {
        if (status >= 0xF0) return status == 0xF2 ? 2 : 1;
        return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    }

    void message(uint8_t status, const std::vector<uint8_t>& data) {
        uint8_t b1 = data.empty() ? 0 : data[0], b2 = data.size() > 1 ? data[1] : 0;
        if (status == 0xF2) return emit(0x3, status, b1, b2);
        if (status >= 0xF0) return emit(0x2, status, b1);
        emit(status >> 4, status, b1, b2);
    }

    void end_sysex() {
        if (!sysex_) return;
        pending_.push_back(0xF7);
        uint8_t cin = static_cast<uint8_t>(0x4 + pending_.size());  // 5, 6 or 7
        pending_.resize(3, 0);
        emit(cin, pending_[0], pending_[1], pending_[2]);
        pending_.clear();
        sysex_ = false;
    }

    void emit(uint8_t cin, uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0) {
        packets_.push_back(static_cast<uint32_t>(cable_ | cin) | b1 << 8 | b2 << 16 |
                           static_cast<uint32_t>(b3) << 24);
    }

    uint8_t cable_;
    uint8_t status_ = 0;
    bool sysex_ = false;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> data_;
    std::vector<uint32_t> packets_;
};

}  // namespace tvkd_test
