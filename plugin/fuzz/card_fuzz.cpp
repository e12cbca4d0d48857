// The card pages' readers of the engine's card image: sync_from_engine with
// an image of any kind, length and known flags, the values and texts of every
// parameter over the image taken, the roll of it, and a run that takes the
// image as every readback until it ends.
//
// Input: byte 0 the offered kind, byte 1 the setting (bit 0 pointer down,
// bits 1-2 the state before: no card, a complete MD-1, a complete MD-2 image
// with an edit just made, or a run in progress), bytes 2-9 the roll's seed,
// then the image's data bytes and known flags, one pair per byte.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "plugin/fuzz/fuzz_check.h"
#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/md1/params.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/card/random.h"

namespace {

using namespace kwo_plugin::native_ui;
using card::CardUiState;
using kwo_engine::Bytes;
using kwo_engine::CardImage;
using plugin_fuzz::check;

CardImage complete(uint8_t kind, uint8_t fill, uint64_t generation) {
    CardImage img(kind);
    std::fill(img.bytes.begin(), img.bytes.end(), fill);
    std::fill(img.known.begin(), img.known.end(), 1);
    img.generation = generation;
    return img;
}

void check_params(const CardUiState& s, std::span<const card::Labelled> list, size_t base) {
    for (const card::Labelled& l : list) {
        card::Param p = l.param;
        p.offset += base;
        const uint8_t v = card::read_value(s, p);
        check(v >= p.min && v <= p.max, "a value read lies in its range");
        check(!p.show.text(v).empty(), "every value has a text");
    }
}

void check_values(const CardUiState& s) {
    namespace md1 = card::md1::params;
    namespace md2 = card::md2::params;
    for (unsigned t = 0; t < 2; ++t) {
        for (unsigned q = 0; q < 2; ++q) check_params(s, md1::PARTIAL, md1::partial_base(t, q));
        check_params(s, md1::COMMON, md1::common_base(t));
        (void)md1::tone_name(s.image, t);
    }
    check_params(s, md1::PATCH, 0);
    check_params(s, md2::COMMON, 0);
    check_params(s, md2::GROWL_EQ_AMP, 0);
    const uint16_t t = md2::tempo(s.image);
    check(t >= md2::TEMPO_MIN && t <= md2::TEMPO_MAX, "the tempo lies in 200..2500");
    check(!md2::patch_name(s.image).empty(), "an MD-2 name is never empty");
    (void)md1::patch_name(s.image);
}

void check_roll(const CardUiState& s, uint64_t seed) {
    if (s.kind > card::KIND_MD2) return;
    const auto rolled = card::random::roll(s.kind, s.image, 1.0f, seed);
    if (!rolled) return;
    check(rolled->size() == s.image.size(), "a roll keeps the image's length");
    for (const auto& e : card::random::table(s.kind)) {
        const uint8_t v = (*rolled)[e.param.offset];
        if (e.discrete)
            check(v == s.image[e.param.offset] || (v >= e.param.min && v <= e.param.max),
                  "a redrawn byte lies in its range");
        else
            check(v >= e.roll_min && v <= e.roll_max, "a continuous byte lands in its target range");
    }
}

// Frames 16 ms apart, offering `readback` every frame, until the run ends.
void run_to_end(CardUiState& s, ManualClock& clock, const CardImage& readback) {
    size_t end_mutes = 0;
    float shown = 0;
    for (int frame = 0; frame < 10'000; ++frame) {
        s.sysex_queued = frame % 3 == 0 ? 0 : 2;
        s.output_muted = frame > 2;
        s.sync_from_engine(readback, false);
        Actions actions;
        const bool going = card::advance_run(s, actions);
        for (const auto& a : actions) end_mutes += std::holds_alternative<NativeAction::EndMute>(a.value);
        if (!going) {
            check(end_mutes == 1, "a run ends its mute once");
            check(!s.run, "an ended run is gone");
            return;
        }
        const float p = card::random_run::progress(*s.run, s.sysex_queued);
        check(p >= shown && p <= 1.0f, "a run's progress never falls and stays within 1");
        shown = p;
        clock.advance(std::chrono::milliseconds(16));
    }
    check(false, "a run ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    const uint8_t kind = data[0];
    const bool pointer_down = data[1] & 1;
    const unsigned before = (data[1] >> 1) & 3;
    uint64_t seed;
    std::memcpy(&seed, data + 2, 8);
    CardImage offered(kind <= 1 ? kind : 0);
    offered.kind = kind;
    offered.bytes.clear();
    offered.known.clear();
    for (size_t i = 10; i + 1 < size; i += 2) {
        offered.bytes.push_back(data[i]);
        offered.known.push_back(data[i + 1]);
    }
    offered.generation = seed;

    auto clock = std::make_shared<ManualClock>();
    CardUiState s(clock);
    Actions actions;
    if (before == 1) s.sync_from_engine(complete(0, 5, 1), false);
    if (before == 2) {
        s.sync_from_engine(complete(1, 5, 1), false);
        s.set_bytes(actions, 13, Bytes{1});
    }
    if (before == 3) {
        s.sync_from_engine(complete(1, 5, 1), false);
        s.begin_run(1, false, Bytes(654, 6), clock->now());
    }
    const Bytes image_before = s.image;
    const uint64_t generation_before = s.generation;
    const uint8_t kind_before = s.kind;
    s.sync_from_engine(offered, pointer_down);

    check(s.kind <= card::KIND_NONE, "a kind of 0, 1 or 2");
    check(s.image.size() == card::image_length(s.kind), "the image has its kind's length");
    if (s.run) {
        check(s.image == image_before && s.kind == kind_before, "during a run the mirror stays");
        check(s.run->readback.has_value() == (kind == kind_before),
              "an image of the run's kind is its readback");
    } else if (s.generation == generation_before && s.image == image_before) {
        check(s.kind == kind_before, "a withheld image changes nothing");
    } else {
        check(kind <= 1 && s.kind == kind, "only an image of a card is taken");
        for (size_t i = 0; i < s.image.size(); ++i) {
            const bool known = i < offered.bytes.size() && i < offered.known.size() && offered.known[i] == 1;
            check(s.image[i] == (known ? offered.bytes[i] : 0), "a taken byte is the engine's or 0");
        }
        check(s.complete == offered.is_complete(), "complete as the engine's image");
        check(s.last_message.empty(), "taking an image forgets the last message");
    }
    check_values(s);
    check_roll(s, seed);

    // A run towards a roll of what is shown, with the image as every readback.
    if (!s.run && s.kind <= card::KIND_MD2) {
        s.complete = true;
        card::random::press_roll(s, seed);
    }
    if (s.run) run_to_end(s, *clock, offered);
    return 0;
}
