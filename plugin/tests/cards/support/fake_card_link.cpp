/*
 * Plays the engine and the card at the two ends of a link on one manual clock. Each frame first
 * runs the engine up to the present in small steps, then syncs the card state, advances it and
 * dispatches the actions it queued. SysEx waits in outbox_ until the pacing lets deliver hand it
 * to the card's memory; answers come back byte by byte over wire_ and through the parser into
 * image_. The engine's image therefore trails the card's memory until a read-back arrives, which
 * is the difference a verifying run depends on.
 */
#include "plugin/tests/cards/support/fake_card_link.h"

#include <algorithm>

#include "plugin/native_ui/card/random.h"

namespace card_test {

namespace {

using namespace std::chrono_literals;
using kwo_plugin::native_ui::NativeAction;
namespace card = kwo_plugin::native_ui::card;

constexpr Instant STEP = 1ms;
constexpr Instant GAP = 30ms;
// Ten bits, the length of a MIDI byte on the wire, take 320 us at 31,250 baud.
constexpr Instant PER_BYTE = 320us;
constexpr Instant REDUMP = 1500ms;
constexpr Instant FADE_OUT = 10ms;

// The address or size of `groups` 7-bit bytes from `at`.
uint32_t groups_at(const Bytes& m, size_t at, int groups) {
    // The most significant group comes first: 01 02 03 gives 1 * 16384 + 2 * 128 + 3 = 16643.
    uint32_t v = 0;
    for (int i = 0; i < groups; ++i) v = (v << 7) | (m[at + size_t(i)] & 0x7F);
    return v;
}

}  // namespace

FakeCardLink::FakeCardLink(std::shared_ptr<ManualClock> clock, uint8_t kind, Bytes card,
                           CardBehaviour behaviour, Instant lag)
    : clock_(std::move(clock)),
      kind_(kind),
      card_(std::move(card)),
      behaviour_(behaviour),
      lag_(lag),
      image_(kind),
      engine_time_(clock_->now()),
      next_redump_(clock_->now() + REDUMP) {
    // Brings the memory to the kind's image length, so that the image and the memory share the
    // same offsets; the two start out equal.
    card_.resize(kwo_engine::card_image_size(kind), 0);
    image_.bytes = card_;
    std::fill(image_.known.begin(), image_.known.end(), 1);
    image_.generation = 1;
}

bool FakeCardLink::output_muted() const {
    const Instant t = clock_->now();
    // A hold at 100 ms mutes from 110 ms, after the fade, up to but not including 600 ms.
    return t < mute_end_ && t >= muted_from_;
}

void FakeCardLink::engine_until(Instant t) {
    // Time moves in whole steps only, and a remainder below 1 ms waits for the next call. A 16 ms
    // frame makes 16 steps, each with its own time for arrivals and sends.
    while (engine_time_ + STEP <= t) {
        engine_time_ += STEP;
        engine_step(engine_time_);
    }
}

void FakeCardLink::engine_step(Instant t) {
    // The card's answer bytes that have arrived.
    Bytes arrived;
    // At 320 us a byte about three bytes arrive per step, so an answer reaches the parser in
    // pieces and parser_ has to live across steps. Testing only the front works because wire_ is
    // in time order.
    while (!wire_.empty() && wire_.front().first <= t) {
        arrived.push_back(wire_.front().second);
        wire_.pop_front();
    }
    for (const kwo_engine::Dt1& d : parser_.push(arrived)) (void)image_.apply(d);
    // The re-read 1.5 s after the outbox last held something.
    if (!outbox_.empty()) {
        next_redump_ = t + REDUMP;
    } else if (t >= next_redump_) {
        for (Bytes& r : kwo_engine::card_sysex::dump_requests(kind_)) outbox_.push(std::move(r));
        next_redump_ = t + REDUMP;
    }
    // Tested after the re-read, so with NeverDrains the requests still pile up in the outbox.
    if (behaviour_ == CardBehaviour::NeverDrains || t < next_send_ || outbox_.empty()) return;
    const auto q = outbox_.pop();
    // A 16-byte message holds the next one back for 30 + 5.12 ms.
    next_send_ = t + GAP + PER_BYTE * int64_t(q->bytes.size());
    deliver(q->bytes, t);
}

// The card takes a message: a data set into its memory, a request answered.
void FakeCardLink::deliver(const Bytes& m, Instant t) {
    // The header runs up to and including the command byte, so the address starts at m[header].
    // The last two bytes of a message are not data.
    const size_t header = kind_ == card::KIND_MD1 ? 5 : 7;
    const int groups = kwo_engine::address_groups(kind_);
    // Channel messages that midi_raw passes on are too short for this test and end here.
    if (m.size() < header + size_t(groups) + 2 || m[0] != 0xF0 || m[2] != uint8_t(kind_ << 4)) return;
    const uint8_t command = m[header - 1];
    // An address below the base wraps to a huge offset, which the bounds checks below turn away.
    const uint32_t address = groups_at(m, header, groups) - kwo_engine::card_base(kind_);
    if (command == kwo_engine::CMD_DT1) {
        const std::vector<size_t> types = card::random::type_offsets(kind_);
        const auto entries = card::random::table(kind_);
        for (size_t i = header + size_t(groups); i + 2 < m.size(); ++i) {
            const size_t o = address + (i - header - size_t(groups));
            if (o >= card_.size()) break;
            uint8_t v = m[i];
            if (behaviour_ == CardBehaviour::AlterType &&
                std::find(types.begin(), types.end(), o) != types.end()) {
                const auto e = std::find_if(entries.begin(), entries.end(),
                                            [&](const auto& x) { return x.param.offset == o; });
                // With max 3 a written 1 is stored as 2 and a 3 as 0: still in range, but not what
                // was sent.
                v = uint8_t((v + 1) % (e->param.max + 1));
            }
            card_[o] = v;
        }
    } else if (command == kwo_engine::CMD_RQ1 && m.size() == header + 2 * size_t(groups) + 2) {
        if (behaviour_ == CardBehaviour::Silent) return;
        const uint32_t size = groups_at(m, header + size_t(groups), groups);
        if (address >= card_.size()) return;
        const size_t n = std::min<size_t>(size, card_.size() - address);
        const Bytes answer = kwo_engine::card_sysex::dt1(kind_, kwo_engine::card_base(kind_) + address,
                                                         std::span(card_).subspan(address, n));
        // An answer starts after the lag, yet not before the last byte already under way, which
        // keeps wire_ in time order.
        Instant at = std::max(t + lag_, wire_.empty() ? Instant(0) : wire_.back().first);
        for (const uint8_t b : answer) {
            at += PER_BYTE;
            wire_.emplace_back(at, b);
        }
    }
}

void FakeCardLink::midi_raw(Bytes message, Instant t) {
    if (message.empty()) return;
    // A channel message passes straight to the card only while nothing is queued; otherwise it
    // would overtake earlier messages.
    if (message[0] == 0xF0 || !outbox_.empty()) {
        outbox_.push(std::move(message));
        return;
    }
    deliver(message, t);
    if ((message[0] & 0xF0) == 0xC0) {
        // After a program change the card gets at least 100 ms before the dump requests queued
        // here go out.
        next_send_ = std::max(next_send_, t + 100ms);
        for (Bytes& r : kwo_engine::card_sysex::dump_requests(kind_)) outbox_.push(std::move(r));
    }
}

void FakeCardLink::dispatch(Actions& actions, Instant t) {
    for (NativeAction& a : actions) {
        if (auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) {
            midi_raw(m->bytes, t);
        } else if (std::holds_alternative<NativeAction::HoldMute>(a.value)) {
            ++holds;
            // Only a hold outside a window starts a new one with its own fade; a hold inside it
            // just moves the end.
            if (mute_end_ <= t) {
                mute_start_ = t;
                muted_from_ = t + FADE_OUT;
            }
            // Repeated holds extend the mute by 500 ms from the latest one, but not past 30 s
            // after mute_start_. RenewMute moves that start and so the limit.
            mute_end_ = std::min(std::max(mute_end_, t + 500ms), mute_start_ + 30s);
        } else if (std::holds_alternative<NativeAction::RenewMute>(a.value)) {
            ++renews;
            if (mute_end_ > t) mute_start_ = t;
        } else if (std::holds_alternative<NativeAction::EndMute>(a.value)) {
            ++ends;
            mute_end_ = t;
        }
    }
}

Frame FakeCardLink::frame(CardUiState& state) {
    const Instant t = clock_->now();
    engine_until(t);
    // The editor shell's order: the counts, then the card image.
    state.sysex_queued = outbox_.len();
    state.output_muted = output_muted();
    std::optional<CardImage> offered;
    if (image_.generation != state.generation) offered = image_;
    state.sync_from_engine(std::move(offered), false);
    Frame f;
    f.at = t;
    // The phase under way before the step (-1 for none yet).
    const int was = state.run && state.run->step != random_run::Run::Muting ? int(state.run->phase) : -1;
    f.status = card::advance(state, f.actions);
    if (state.run) {
        const std::pair now{state.run->phase, state.run->phases};
        // Leaving Muting for phase 0 compares -1 with 0 and reports the phase; the next frame in
        // the same phase compares 0 with 0 and reports nothing.
        if (state.run->step == random_run::Run::Sending && was != int(now.first)) f.built = now;
        f.progress = random_run::progress(*state.run, state.sysex_queued);
        f.step = state.run->step;
    }
    Actions sent = f.actions;
    // Messages queued here show in sysex_queued from the next frame on; the progress above still
    // used the count taken before the step.
    dispatch(sent, t);
    clock_->advance(FRAME);
    return f;
}

std::vector<Frame> FakeCardLink::run_to_end(CardUiState& state, size_t limit) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < limit; ++i) {
        frames.push_back(frame(state));
        const auto s = frames.back().status;
        if (s == random_run::Status::Verified || s == random_run::Status::NotVerified) break;
    }
    return frames;
}

}  // namespace card_test
