// The data model's readers over machine memory made from fuzzed bytes. The
// area-2 RAM is 64 MiB laid out once as the running OS keeps it (descriptor
// table with the signature, a patch with values everywhere, 512 named user
// patches, a wave table); an input chooses the model, how long the RAM is,
// and bytes to place where the readers look, and brings an internal disk of
// its own. The RAM past the chosen length is poisoned, so that a read beyond
// it is a finding.
//
// An input: flags (bit 0 the base model, bit 1 an internal disk, bits 2-4
// how the RAM length is chosen, bit 5 the readers' block near the end of the
// RAM, bit 6 the disk's last page cut short), a 24-bit length parameter, the
// readers' block address and parameter offset (32 bits each), then records:
// region, 24-bit offset, count, bytes.
#include <sanitizer/asan_interface.h>

#include <memory>

#include "engine/catalog.h"
#include "engine/fuzz/fuzz_common.h"
#include "engine/synth_state.h"
#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"
#include "ssfdc/ssfdc.h"

namespace {

using engine_fuzz::check;
using engine_fuzz::Input;
using namespace kwo_engine;

constexpr size_t RAM_SIZE = size_t{64} << 20;
// Bounds where a disk write starts, not where it ends: up to 255 bytes placed near the end may run
// past it and make the disk longer.
constexpr size_t NAND_MAX = 16 * ssfdc::PAGE_SIZE;
constexpr uint32_t P1 = AREA2_P1_BASE;

// Shared by all runs and never freed. A run that changes it must put every byte back before it
// returns, or the next input starts from different memory and a finding can't be reproduced from
// its input alone.
std::vector<uint8_t>* ram = nullptr;

// Holds only views, so the RAM and the disk buffer must outlive it. A missing optional means no
// disk, which is not the same as a disk of zero bytes.
class Memory : public MachineMemory {
  public:
    Memory(Model model, std::span<const uint8_t> ram, std::optional<std::span<const uint8_t>> nand)
        : model_(model), ram_(ram), nand_(nand) {}
    Model model() const override { return model_; }
    std::span<const uint8_t> area2_ram() const override { return ram_; }
    std::optional<std::span<const uint8_t>> nand_image() const override { return nand_; }

  private:
    Model model_;
    std::span<const uint8_t> ram_;
    std::optional<std::span<const uint8_t>> nand_;
};

// Where the records of an input write: an area-2 offset and a span.
struct Region {
    // A record's offset is taken modulo the span, so the span must not be 0. It bounds only the
    // first byte written; the bytes after it may run on past the region.
    size_t start, span;
};
// clang-format off
const Region REGIONS[] = {
    {DESCRIPTOR_TABLE_OFFSET, DESCRIPTOR_ENTRY_SIZE * 1100},
    {PATCH_COMMON_BASE - P1, ARP_BASE + 8 - PATCH_COMMON_BASE},
    {SYSTEM_BASE - P1, 8},
    {USER_PATCHES_OFFSET, PATCH_RECORD_SIZE * USER_SLOTS},
    {WAVE_TABLE_OFFSET, WAVE_RECORD_SIZE * LAST_WAVE},
    {DESCRIPTOR_TABLE_OFFSET + DESCRIPTOR_ENTRY_SIZE * SIGNATURE_FIRST_ENTRY, 2 * DESCRIPTOR_ENTRY_SIZE},
};
// clang-format on
constexpr uint8_t END_OF_RAM = std::size(REGIONS), NAND = END_OF_RAM + 1;

// The RAM's length: most ways end it a few bytes into one of the records
// that the readers step through: (p >> 12) % 32 bytes into record p % count.
size_t ram_length(uint8_t how, uint32_t p) {
    // For the user patches (way 3), p = 200 + (5 << 12) = 20680 gives record 20680 % 512 = 200 and
    // 20680 >> 12 = 5, so the RAM ends 5 bytes into record 200. The two parts are independent
    // there because 512 divides 4096; with 1100 or LAST_WAVE records, the high bits also move the
    // record.
    const auto into = [p](size_t start, size_t record, size_t count) {
        return start + record * (p % count) + (p >> 12) % 32;
    };
    switch (how) {
        // From 8 bytes below the least length to 23 above it, so both sides of the limit are met.
        case 1:
            return MIN_AREA2_LENGTH - 8 + p % 32;
        case 2:
            return into(DESCRIPTOR_TABLE_OFFSET, DESCRIPTOR_ENTRY_SIZE, 1100);
        case 3:
            return into(USER_PATCHES_OFFSET, PATCH_RECORD_SIZE, USER_SLOTS);
        case 4:
            return PATCH_COMMON_BASE - P1 + p % (ARP_BASE + 8 - PATCH_COMMON_BASE);
        case 5:
            return into(WAVE_TABLE_OFFSET, WAVE_RECORD_SIZE, LAST_WAVE);
        // Any length below 16 MiB; p = 0 leaves no readable RAM at all.
        case 6:
            return p;
        // The largest p, 0xFFFFFF, gives 67,108,860, so these lengths cover the whole RAM in steps
        // of 4 bytes.
        case 7:
            return std::min<size_t>(RAM_SIZE, size_t{p} * 4);
        default:
            return RAM_SIZE;
    }
}

bool in(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Checks the structure of the sequences: a known lead byte, then the right number of continuation
// bytes. It doesn't look at the code point that they encode.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = s[i];
        // The lead byte's top bits give the length: 0xE3 >> 4 is 14, so 3 bytes. A continuation
        // byte in the lead position, such as 0x80, matches no case and gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string fails here, which also keeps the loop below
        // within the string.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The empty string passes, and must be tested before back(). Bytes from 0x80 up fail whether char
// is signed or not: they are either negative or above 0x7E.
bool printable_trimmed(const std::string& s, size_t max) {
    return s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }) &&
           (s.empty() || s.back() != ' ');
}

void check_env(const EnvState& e) {
    check(e.attack <= 144 && e.decay <= 144 && e.sustain <= 127 && e.release <= 144, "envelope ranges");
}

void check_lfo(const LfoState& l) { check(l.wave <= 7 && l.rate <= 144 && l.delay <= 127, "LFO ranges"); }

void check_osc(const OscState& o) {
    check_lfo(o.lfo);
    check_env(o.pitch_envelope);
    check_env(o.amp_envelope);
    check(o.pcm_wave <= 999 && o.osc_type <= 2 && o.level <= 127 && o.analog_wave <= 13 && o.impact <= 40 &&
              o.fat <= 127 && o.sub_octave <= 3 && o.sub_level <= 127 && o.param_722 <= 7 && o.param_723 <= 7,
          "oscillator ranges");
    check(in(o.coarse, -48, 48) && in(o.fine, -50, 50), "oscillator tuning ranges");
    for (int8_t v : {o.pitch, o.pitch_lfo_depth, o.pitch_env_depth, o.param_688, o.pw, o.pw_lfo_depth,
                     o.pw_env_depth, o.param_697, o.param_698, o.detune, o.time, o.time_lfo_depth,
                     o.time_env_depth, o.formant, o.formant_lfo_depth, o.formant_env_depth})
        check(in(v, -63, 63), "oscillator depths");
}

void check_zyla(const ZylaState& z) {
    check_lfo(z.lfo);
    check_env(z.envelope);
    check(z.kind <= 16, "ZYLA kind");
}

void check_state(const SynthState& s) {
    check(printable_trimmed(s.name, 12), "a name of up to 12 printable characters without trailing spaces");
    check(s.patch_number <= 511 && in(s.tempo, 200, 2500) && s.category <= 15,
          "patch number, tempo, category");
    check(in(s.coarse, -48, 48) && in(s.fine, -50, 50) && in(s.octave, -3, 3), "patch tuning");
    check(s.porta_time <= 127 && s.bend_up <= 48 && s.bend_down <= 48, "portamento and bend");
    check(s.mfx_type <= 41 && s.chorus_type <= 8 && s.reverb_type <= 9, "effect types");
    for (uint8_t v : {s.mfx_level, s.mfx_chorus_send, s.mfx_reverb_send, s.chorus_level, s.chorus_reverb_send,
                      s.reverb_level})
        check(v <= 127, "effect levels");
    for (uint8_t v : s.common_values) check(v <= 127, "common values");
    for (const MatrixSlot& m : s.matrix)
        check(m.source <= 127 && m.destination_1 <= 127 && m.destination_2 <= 127 && in(m.depth_1, -63, 63) &&
                  in(m.depth_2, -63, 63),
              "matrix ranges");
    for (const ZoneState& z : s.zones) {
        check(z.structure <= 2 && z.mod_type <= 4, "zone structure and modulator type");
        for (uint8_t v : {z.orig_level, z.mod_env_attack, z.mod_env_release, z.level, z.pan, z.mfx_send,
                          z.chorus_send, z.reverb_send})
            check(v <= 127, "zone levels");
        check(in(z.lfo_level_depth, -63, 63) && in(z.param_671, -63, 63), "zone depths");
        check_env(z.tva_envelope);
        check_lfo(z.lfo);
        for (const OscState& o : z.osc) check_osc(o);
        for (const ZylaState& y : z.zyla) check_zyla(y);
    }
}

// Every block at its length, every known entry a 7-bit byte; written back
// as data-set messages, the known entries leave the image as it is.
void check_image(const SysexImage& image) {
    check(image.blocks().size() == IMAGE_BLOCKS.size(), "every block of the image");
    // Works on a copy, so that any entry that a write alters shows up in the comparison at the
    // end.
    SysexImage written = image;
    for (const ParamBlock& b : IMAGE_BLOCKS) {
        const auto entries = image.block({0x10, 0x00, b.id});
        check(entries && entries->size() == b.count, "a block at its length");
        Bytes run;
        size_t first = 0;
        // Collects the first unbroken run of known entries. With entries 2, 3 and 5 known, first
        // is 2 and the run holds two bytes; at 5, first + 2 is 4, so entry 5 is left out. A block
        // with nothing known gives an empty run at offset 0.
        for (size_t j = 0; j < entries->size(); ++j) {
            const ImageEntry& e = (*entries)[j];
            check(!e || *e < 0x80, "entries in data-set form");
            if (e && run.empty()) first = j;
            if (e && (run.empty() || first + run.size() == j)) run.push_back(*e);
        }
        written.apply_dt1(sysex_dt1(synth_address(b.id, static_cast<uint8_t>(first)), run));
    }
    check(written == image, "the image's own values written back change nothing");
}

// Both a and e are arbitrary, and the sums wrap at 32 bits: a = 0 makes a3 0xFFFFFFEC. Whatever
// the addresses, the results must stay in the same ranges as those of a real patch.
void check_readers(std::span<const uint8_t> area2, uint32_t a, uint32_t e) {
    const uint32_t a2 = a + 112, a3 = a - 20;
    const EnvState env = read_env(area2, a, e);
    const LfoState lfo = read_lfo(area2, a, e);
    const OscState osc = read_osc(area2, a, a2, a3, int(e & 1));
    const ZylaState zyla = read_zyla(area2, a, a2, e, a3, e >> 8);
    check_env(env);
    check_lfo(lfo);
    check_osc(osc);
    check_zyla(zyla);
    // The ZYLA envelope and LFO have block addresses of their own, which can lie in the window
    // when a does not: a = P1 - 50 puts a2 at P1 + 62. The expected state therefore reads those
    // two parts separately and leaves the rest at its defaults.
    if (a < P1) {
        check(env == EnvState{} && lfo == LfoState{}, "a block below the RAM's window reads as absent");
        ZylaState absent;
        absent.envelope = read_env(area2, a2, e);
        absent.lfo = read_lfo(area2, a3, e >> 8);
        check(zyla == absent, "a ZYLA section below the window keeps its envelope and LFO");
    }
    if (const auto v = param_value(area2, a, e)) {
        const auto entry = locate(area2, e);
        // Must come before the raw read: it makes sure that entry can be dereferenced and that a -
        // P1 doesn't wrap.
        check(entry && a >= P1, "a value has an entry and a block in the window");
        const auto raw = raw_field(area2, entry->desc, a - P1);
        check(raw && *raw < (uint32_t{1} << entry->desc.width()), "a raw field fits its width");
    }
}

void check_catalog(const Memory& m, bool signature) {
    const auto names = user_slot_names(m);
    // Goes one way only: names without the signature are an error, but a signature without names
    // is accepted.
    check(signature || !names, "no user names without the OS");
    if (names) {
        check(names->size() == size_t(USER_SLOTS), "512 user names");
        for (const std::string& n : *names)
            check(printable_trimmed(n, 12), "user names are printable and trimmed");
    }
    const SynthCatalog c = read_catalog(m);
    if (names || m.nand_image()) {
        check(c.patches.size() == size_t(USER_SLOTS), "a patch list of 512");
        for (int s = 0; s < USER_SLOTS; ++s) {
            const PatchEntry& p = c.patches[s];
            // Slot numbers count from 0 while the fallback name counts from 1, so an unnamed slot
            // 4 reads "Patch 005". If the OS gave no names, only the encoding of a name is
            // checked.
            check(p.number == s && valid_utf8(p.name), "slot numbers in order, names in UTF-8");
            if (names) {
                const std::string& n = (*names)[s];
                check(p.name == (n.empty() ? kwo::strfmt("Patch %03d", s + 1) : n), "the OS's names first");
            }
        }
    } else {
        check(c.patches.empty(), "no names and no disk: no list");
    }
    check(signature || c.waves.empty(), "no waves without the OS");
    for (size_t i = 0; i < c.waves.size(); ++i) {
        const WaveEntry& w = c.waves[i];
        // Numbers must rise but may skip, since a wave without a name may not appear in the list.
        check(w.number >= 1 && w.number <= LAST_WAVE && (i == 0 || w.number > c.waves[i - 1].number),
              "wave numbers 1 to 511 in order");
        check(!w.name.empty() && w.name.front() != ' ' && printable_trimmed(w.name, WAVE_NAME_SIZE),
              "wave names are printable and trimmed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ram = new std::vector<uint8_t>(RAM_SIZE, 0);
    testing::lay_out_os(*ram);
    testing::poison_patch(*ram, 3);
    for (int s = 0; s < USER_SLOTS; ++s)
        testing::set_name_at(*ram, USER_PATCHES_OFFSET + PATCH_RECORD_SIZE * s, kwo::strfmt("User %d", s));
    // Wave names of 4 to 16 characters, some padded with spaces, every
    // fifth record empty.
    for (uint32_t i = 1; i <= LAST_WAVE; ++i) {
        if (i % 5 == 0) continue;
        // Wave 3 becomes "W003" and three spaces, wave 12 "W012" and twelve x's, and wave 13 just
        // "W013". The padded ones test that trailing spaces are trimmed.
        const std::string name = kwo::strfmt("W%03u", i) + std::string(i % 13, i % 2 ? ' ' : 'x');
        std::copy(name.begin(), name.end(), ram->begin() + WAVE_TABLE_OFFSET + WAVE_RECORD_SIZE * (i - 1));
    }
    return 0;
}

// The order matters: the records are written while the whole RAM is accessible, then the tail is
// poisoned, the readers run, the tail is unpoisoned and the writes are undone. An input that ends
// early is still valid, as missing fields read as 0; an empty one means the NQ model, full RAM and
// no disk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const size_t length = std::min(RAM_SIZE, ram_length((flags >> 2) & 7, in.u24()));
    uint32_t a = in.u32();
    const uint32_t e = in.u32();
    // Places the block 0 to 63 bytes before the end of the RAM, so that its fields straddle the
    // end. With length 0x1000 and a = 40 it starts at P1 + 0xFD8.
    if (flags & 0x20) a = P1 + static_cast<uint32_t>(length) - a % 64;

    // The records, each write saved to be undone.
    std::vector<std::pair<size_t, Bytes>> saved;
    std::vector<uint8_t> nand;
    while (!in.empty()) {
        // The six entries of REGIONS take 0 to 5, the end of the RAM 6 and the disk 7. Adding a
        // region shifts the last two and the modulus, which changes the meaning of existing corpus
        // files and of the record constants in make_seeds.cpp.
        const uint8_t region = in.u8() % (NAND + 1);
        const uint32_t offset = in.u24();
        const auto bytes = in.take(in.u8());
        if (region == NAND) {
            const size_t at = offset % NAND_MAX, end = at + bytes.size();
            // Whole erased pages, unless the last one is cut short below.
            if (nand.size() < end)
                nand.resize((end + ssfdc::PAGE_SIZE - 1) / ssfdc::PAGE_SIZE * ssfdc::PAGE_SIZE, 0xFF);
            std::copy(bytes.begin(), bytes.end(), nand.begin() + at);
            continue;
        }
        size_t at = 0;
        if (region == END_OF_RAM) {
            // There is no last byte to count back from, and the modulo below would divide by 0.
            if (length == 0) continue;
            // Counts back from the last readable byte, at most 4,096 bytes: length 1000 and offset
            // 1003 give 999 - 3 = 996. Bytes that run past the length land in the part poisoned
            // later.
            at = length - 1 - offset % std::min<size_t>(length, 4096);
        } else {
            at = REGIONS[region].start + offset % REGIONS[region].span;
        }
        // Cuts the write at the end of the buffer, not at the chosen length, so the save and the
        // copy stay inside the vector.
        const size_t n = std::min(bytes.size(), RAM_SIZE - at);
        saved.emplace_back(at, Bytes(ram->begin() + at, ram->begin() + at + n));
        std::copy(bytes.begin(), bytes.begin() + n, ram->begin() + at);
    }

    // The min keeps the size from wrapping below 0 when there are no disk records.
    if (flags & 0x40) nand.resize(nand.size() - std::min<size_t>(nand.size(), 100));
    ASAN_POISON_MEMORY_REGION(ram->data() + length, RAM_SIZE - length);
    const std::span<const uint8_t> area2(ram->data(), length);
    // The disk in a buffer of its exact size, so that a read past it is a finding too.
    const std::unique_ptr<uint8_t[]> disk_bytes(new uint8_t[nand.size()]);
    std::copy(nand.begin(), nand.end(), disk_bytes.get());
    std::optional<std::span<const uint8_t>> disk;
    // The flag alone decides: set without disk records it gives a disk of zero bytes, and clear it
    // leaves any disk records unused.
    if (flags & 2) disk = std::span<const uint8_t>(disk_bytes.get(), nand.size());
    const Memory m(flags & 1 ? Model::QForma : Model::QFormaNq, area2, disk);

    const bool signature = os_signature_matches(m);
    check(!signature || (!(flags & 1) && length >= MIN_AREA2_LENGTH),
          "the OS needs the NQ model and its RAM");
    const auto s = SynthState::read_from_machine(m);
    check(s.has_value() == signature, "a record exactly when the OS is recognised");
    if (s) {
        check(s->sysex && s->generation == 0, "a record comes with its image, unpublished");
        check_state(*s);
        check_image(*s->sysex);
        // The patch number is copied over because it may differ from its default even here; every
        // other parameter must be at its default.
        if (length <= PATCH_COMMON_BASE - P1) {
            SynthParams absent;
            absent.patch_number = s->patch_number;
            check(static_cast<const SynthParams&>(*s) == absent,
                  "RAM ending before the patch reads as absent");
        }
    } else {
        // Without the OS there is no record to carry an image, so the image reader is run directly
        // on the same RAM.
        check_image(SysexImage::read(area2));
    }
    check_readers(area2, a, e);
    check_catalog(m, signature);

    // Has to precede the undoing, since saved writes may lie past the chosen length.
    ASAN_UNPOISON_MEMORY_REGION(ram->data() + length, RAM_SIZE - length);
    // Newest first, because records may overlap. If a byte 0 is set to 5 and then to 9, the saved
    // values are 0 and 5; undoing backwards restores 5, then 0, while going forwards would leave
    // 5.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        std::copy(it->second.begin(), it->second.end(), ram->begin() + it->first);
    return 0;
}
