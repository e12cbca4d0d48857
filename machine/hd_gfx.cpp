/*
 * Records what a guest program draws by watching its program counter reach known routine entries.
 * On each new instruction count, Machine::observe_hd_gfx ends the return watches that are due,
 * lets the recorder handle a hook at the current address, and passes the armed return addresses to
 * the JIT. The recorder reads arguments from registers and guest memory and stores commands with
 * their colours and pixels already resolved, so later guest writes do not alter them. Commands
 * gather in a current list and move to the committed one at the frame hook. While a composite
 * routine runs, hooks inside it are ignored, so one call gives one command.
 */
#include "machine/hd_gfx.h"

#include <algorithm>

#include "jit/lib.h"
#include "kwo/strfmt.h"
#include "machine/machine.h"

namespace machine::hd_gfx {

namespace {

// Canvas layout.
constexpr uint32_t CANVAS_TARGET = 0;
// Four 16-bit values, so the next field starts at 12. Nothing here reads the word at 24.
constexpr uint32_t CANVAS_CLIP = 4;
constexpr uint32_t CANVAS_WORD_A = 12;
constexpr uint32_t CANVAS_WORD_B = 16;
constexpr uint32_t CANVAS_FONT = 20;
constexpr uint32_t CANVAS_PEN = 28;
constexpr uint32_t CANVAS_BACKGROUND = 32;
constexpr uint32_t CANVAS_PEN_INDEX = 36;
constexpr uint32_t CANVAS_BACKGROUND_INDEX = 37;
// Bitmap descriptor layout.
constexpr uint32_t BITMAP_DATA = 0;
constexpr uint32_t BITMAP_WIDTH = 4;
constexpr uint32_t BITMAP_HEIGHT = 6;
constexpr uint32_t BITMAP_STRIDE = 8;
constexpr uint32_t BITMAP_DEPTH = 10;
// Font layout; glyph entries of 12 bytes with the advance at 4.
constexpr uint32_t FONT_FIRST = 6;
constexpr uint32_t FONT_LAST = 8;
constexpr uint32_t FONT_DEFAULT = 10;
constexpr uint32_t FONT_GLYPH_WIDTH = 12;
constexpr uint32_t FONT_GLYPH_HEIGHT = 13;
constexpr uint32_t FONT_GLYPHS = 16;
constexpr uint32_t GLYPH_BYTES = 12;
constexpr uint32_t GLYPH_ADVANCE = 4;
// Without a font.
constexpr uint8_t PLAIN_GLYPH_WIDTH = 6;
constexpr uint8_t PLAIN_GLYPH_HEIGHT = 10;
// Bounds the bytes scanned for one text, and stands in when the guest's own maximum is 0 or larger
// than this.
constexpr uint32_t TEXT_LIMIT = 256;
// A return counts while the stack pointer is this close to the saved one.
constexpr uint32_t RETURN_SP_SLACK = 32;

// The byte behind a guest address, or none outside SDRAM, area-2 RAM and flash.
std::optional<uint8_t> reach(const Machine& machine, uint32_t address) {
    const Board& board = machine.board;
    // Dropping the top three bits makes the cached and uncached views of an address the same:
    // 0x8C001000 and 0xAC001000 both give 0x0C001000.
    const uint32_t physical = address & 0x1FFFFFFF;
    // Bits 26 to 28 give the area: 0x8C000100 is in area 3 and 0x89312000 in area 2.
    switch ((address >> 26) & 7) {
        case 3:
            // The subtraction is unsigned, so an address below the base wraps to a huge offset and
            // fails the same test as one past the end.
            if (physical - SDRAM_BASE < board.sdram.size()) return board.sdram[physical - SDRAM_BASE];
            return std::nullopt;
        case 2:
            if (physical - AREA2_BASE < board.area2_ram.size()) return board.area2_ram[physical - AREA2_BASE];
            return std::nullopt;
        default:
            // The image repeats up to FLASH_END through the remainder; the test for an empty image
            // keeps that from dividing by zero.
            if (physical < FLASH_END && !board.flash.data.empty())
                return board.flash.data[physical % board.flash.data.size()];
            return std::nullopt;
    }
}

// Coordinates are signed 16-bit values and the upper half of the register is ignored: 0x0000FFFF
// gives -1.
int16_t low16(uint32_t v) { return int16_t(uint16_t(v)); }

// Red is in bits 16 to 23, so 0x102030 gives 0x10, 0x20, 0x30.
Rgb direct(uint32_t word) { return {uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)}; }

// Entries are three bytes in the order red, green, blue, so entry 5 starts at byte 15. Components
// are stored narrow and widened on reading.
Rgb palette_entry(const Machine& machine, uint8_t index) {
    const auto& p = machine.board.video.palette;
    return {video::widen(p[3 * index]), video::widen(p[3 * index + 1]), video::widen(p[3 * index + 2])};
}

// Writes full alpha; pixels never put keep the zero alpha they were created with.
void put(std::vector<uint8_t>& pixels, size_t at, Rgb c) {
    pixels[4 * at] = c.r;
    pixels[4 * at + 1] = c.g;
    pixels[4 * at + 2] = c.b;
    pixels[4 * at + 3] = 255;
}

void append_utf8_private(std::string& text, uint8_t byte) {
    // U+E000 + byte, three bytes.
    text.push_back(char(0xEE));
    // For 0xE9 the last two bytes are 0x83 and 0xA9.
    text.push_back(char(0x80 + (byte >> 6)));
    text.push_back(char(0x80 + (byte & 0x3F)));
}

}  // namespace

// The binary search needs HOOK_ADDRESSES in ascending order; a misplaced entry could be missed
// without any error.
bool is_hook(uint32_t pc) { return std::binary_search(HOOK_ADDRESSES.begin(), HOOK_ADDRESSES.end(), pc); }

const char* kind_name(const DrawCmd& cmd) {
    // Indexed by the variant's alternative, so the order here must follow that of DrawCmd.
    static constexpr const char* NAMES[] = {"FillRect", "FrameRect", "StyledBox", "Box",   "HLine",
                                            "VLine",    "Pixel",     "Text",      "Bitmap"};
    return NAMES[cmd.index()];
}

namespace {

// Appends the fields of one command to a line.
struct Line {
    std::string text;
    void rect(const char* name, const Rect& r) {
        text += kwo::strfmt(" %s=%d,%d,%d,%d", name, r.left, r.top, r.right, r.bottom);
    }
    void word(const char* name, uint32_t v) { text += kwo::strfmt(" %s=%08x", name, v); }
    void colour(const char* name, Rgb c) { text += kwo::strfmt(" %s=%02x%02x%02x", name, c.r, c.g, c.b); }
    void number(const char* name, long v) { text += kwo::strfmt(" %s=%ld", name, v); }
    void flag(const char* name, bool v) { text += kwo::strfmt(" %s=%d", name, v ? 1 : 0); }
    template <class Bytes>
    void bytes(const char* name, const Bytes& b) {
        text += kwo::strfmt(" %s=", name);
        // The cast to uint8_t matters for char input: a negative value would otherwise be
        // sign-extended and print more than two digits.
        for (auto c : b) text += kwo::strfmt("%02x", unsigned(uint8_t(c)));
    }
    void advances(const std::vector<uint16_t>& list) {
        text += " advances=";
        for (size_t i = 0; i < list.size(); ++i) text += kwo::strfmt(i ? ",%u" : "%u", unsigned(list[i]));
    }

    void operator()(const FillRect& c) { plain(c); }
    void operator()(const FrameRect& c) { plain(c); }
    template <class C>
    void plain(const C& c) {
        rect("rect", c.rect);
        rect("clip", c.clip);
        word("pen", c.pen);
        colour("colour", c.colour);
    }
    void operator()(const StyledBox& c) {
        rect("rect", c.rect);
        number("size", c.size);
        flag("flag", c.flag);
        word("argument", c.argument);
        flag("non_negative", c.non_negative);
        colour("second_colour", c.second_colour);
        colour("colour", c.colour);
        rect("clip", c.clip);
    }
    void operator()(const Box& c) {
        rect("rect", c.rect);
        number("size", c.size);
        flag("flag", c.flag);
        colour("colour", c.colour);
        rect("clip", c.clip);
    }
    void operator()(const HLine& c) {
        number("left", c.left);
        number("y", c.y);
        number("right", c.right);
        rect("clip", c.clip);
        word("pen", c.pen);
        colour("colour", c.colour);
    }
    void operator()(const VLine& c) {
        number("x", c.x);
        number("top", c.top);
        number("bottom", c.bottom);
        rect("clip", c.clip);
        word("pen", c.pen);
        colour("colour", c.colour);
    }
    void operator()(const Pixel& c) {
        number("x", c.x);
        number("y", c.y);
        rect("clip", c.clip);
        colour("colour", c.colour);
    }
    void operator()(const Text& c) {
        bytes("text", c.text);
        advances(c.advances);
        number("x", c.x);
        number("y", c.y);
        rect("clip", c.clip);
        word("word_a", c.word_a);
        word("word_b", c.word_b);
        word("pen", c.pen);
        word("background_word", c.background_word);
        number("glyph_width", c.glyph_width);
        number("glyph_height", c.glyph_height);
        colour("colour", c.colour);
        colour("background_colour", c.background_colour);
    }
    void operator()(const Bitmap& c) {
        bytes("pixels", c.pixels);
        number("x", c.x);
        number("y", c.y);
        number("width", c.width);
        number("height", c.height);
        number("stride", c.stride);
        number("depth", c.depth);
        colour("colour", c.colour);
        rect("clip", c.clip);
        flag("in_context", c.in_context);
        number("context_tag", c.context_tag);
    }
};

}  // namespace

std::string describe(const DrawCmd& cmd) {
    Line line{kind_name(cmd)};
    // The visitor is passed as an lvalue, so the fields are added to this line, after the kind
    // name it was started with.
    std::visit(line, cmd);
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(line.text);
}

// The address alone is not enough, since the same code can be reached at another stack depth. With
// a saved pointer of 0x8C010000, 0x8C010020 still counts and 0x8C010024 does not.
bool ReturnWatch::returned(uint32_t pc, uint32_t sp) const {
    if (!armed || pc != return_pc) return false;
    const uint32_t distance = sp >= return_sp ? sp - return_sp : return_sp - sp;
    return distance <= RETURN_SP_SLACK;
}

// ---- guest memory

uint8_t read_u8(const Machine& machine, uint32_t address) { return reach(machine, address).value_or(0); }

uint16_t read_u16(const Machine& machine, uint32_t address) {
    // Built from single bytes, low byte first, so odd addresses work and a byte that can't be
    // reached counts as 0.
    return uint16_t(read_u8(machine, address) | read_u8(machine, address + 1) << 8);
}

uint32_t read_u32(const Machine& machine, uint32_t address) {
    return read_u16(machine, address) | uint32_t(read_u16(machine, address + 2)) << 16;
}

Rect read_rect(const Machine& machine, uint32_t address) {
    return {int16_t(read_u16(machine, address)), int16_t(read_u16(machine, address + 2)),
            int16_t(read_u16(machine, address + 4)), int16_t(read_u16(machine, address + 6))};
}

// Orders the corners on each axis separately: 319,239,0,0 becomes 0,0,319,239.
Rect normalised(const Rect& r) {
    return {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
            std::max(r.top, r.bottom)};
}

Rect read_canvas_clip(const Machine& machine, uint32_t canvas) {
    return normalised(read_rect(machine, canvas + CANVAS_CLIP));
}

bool is_screen_canvas(const Machine& machine, uint32_t canvas) {
    const uint32_t target = read_u32(machine, canvas + CANVAS_TARGET);
    // The screen is recognised by its size alone; the data pointer is not looked at.
    return target != 0 && read_u16(machine, target + BITMAP_WIDTH) == SCREEN_WIDTH &&
           read_u16(machine, target + BITMAP_HEIGHT) == SCREEN_HEIGHT;
}

Rgb resolve_color(const Machine& machine, uint32_t word, uint8_t palette_index) {
    // A word with any of the top eight bits set is no direct colour: 0x80000002 takes the palette
    // entry, 0x00102032 is used as it is.
    if (word <= 0xFFFFFF) return direct(word);
    return palette_entry(machine, palette_index);
}

CStr read_cstr_bytes(const Machine& machine, uint32_t address, uint32_t limit) {
    CStr s;
    // The limit counts guest bytes, including the carriage returns dropped below: "Ab", a carriage
    // return and 0xE9 with limit 3 give just "Ab".
    for (uint32_t i = 0; i < limit; ++i) {
        const std::optional<uint8_t> byte = reach(machine, address + i);
        if (!byte || *byte == 0) break;
        if (*byte == 0x0D) continue;
        // Source gets one byte for each character of text, though that character may take three
        // bytes in UTF-8. The advances are computed from source to keep that pairing.
        s.source.push_back(*byte);
        if ((*byte >= 0x20 && *byte <= 0x7E) || *byte == 0x0A)
            s.text.push_back(char(*byte));
        else
            append_utf8_private(s.text, *byte);
    }
    return s;
}

std::vector<uint16_t> text_advances(const Machine& machine, uint32_t font, uint8_t glyph_width,
                                    const std::vector<uint8_t>& source) {
    std::vector<uint16_t> advances;
    advances.reserve(source.size());
    // A glyph width below 5, zero included, falls back to an advance of 4.
    const uint16_t fallback = glyph_width < 5 ? 4 : glyph_width;
    const uint16_t first = font ? read_u16(machine, font + FONT_FIRST) : 0;
    const uint16_t last = font ? read_u16(machine, font + FONT_LAST) : 0;
    const uint16_t default_code = font ? read_u16(machine, font + FONT_DEFAULT) : 0;
    const uint32_t glyphs = font ? read_u32(machine, font + FONT_GLYPHS) : 0;
    const auto in_font = [&](uint32_t c) { return c >= first && c <= last; };
    for (uint8_t byte : source) {
        // Every branch pushes exactly one value, so the list stays as long as source.
        if (font == 0 || byte == 0x0A || byte == 0x0D) {
            advances.push_back(0);
            continue;
        }
        if (glyphs == 0) {
            advances.push_back(fallback);
            continue;
        }
        uint32_t c = byte;
        // Lower case tries its capital before the default code. In a font from 'A' to 'C', 'b'
        // (98) becomes 'B' (66) and 0xE9 becomes the default.
        if (!in_font(c)) c = byte >= 'a' && byte <= 'z' && in_font(c - 32) ? c - 32 : default_code;
        // The default code comes from guest memory and may itself lie outside the font, which
        // would index outside the glyph table.
        if (!in_font(c)) {
            advances.push_back(fallback);
            continue;
        }
        // For 'B' in a font starting at 'A' this reads at 12 * 1 + 4 = 16 bytes into the table.
        const uint16_t a = read_u16(machine, glyphs + GLYPH_BYTES * (c - first) + GLYPH_ADVANCE);
        // An advance outside 1 to 64 is not believed and the fallback is used.
        advances.push_back(a >= 1 && a <= 64 ? a : fallback);
    }
    return advances;
}

std::vector<uint8_t> decode_bitmap_rgba(const Machine& machine, uint32_t data, uint16_t width,
                                        uint16_t height, uint16_t stride, uint8_t depth, Rgb colour) {
    // Starts fully transparent; an unknown depth returns it in that state.
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    uint32_t step;
    switch (depth) {
        case 1:
            // A stride shorter than a packed row, 0 included, is raised to the packed size: 10
            // pixels at 1 bit need (10 + 7) >> 3 = 2 bytes.
            step = std::max<uint32_t>(stride, (width + 7u) >> 3);
            break;
        case 2:
            step = std::max<uint32_t>(stride, (width + 3u) >> 2);
            break;
        case 8:
            step = std::max<uint32_t>(stride, width);
            break;
        case 32:
            step = std::max<uint32_t>(stride, 4u * width);
            break;
        default:
            return pixels;
    }
    const Rgb key = palette_entry(machine, TRANSPARENT_INDEX);
    for (uint32_t r = 0; r < height; ++r) {
        const uint32_t row = data + r * step;
        for (uint32_t j = 0; j < width; ++j) {
            const size_t at = size_t(r) * width + j;
            switch (depth) {
                case 1:
                    // The leftmost pixel is the high bit. Clear bits stay transparent; they are
                    // not drawn in a background colour.
                    if ((read_u8(machine, row + (j >> 3)) >> (7 - (j & 7))) & 1) put(pixels, at, colour);
                    break;
                case 2: {
                    const uint8_t v = (read_u8(machine, row + (j >> 2)) >> (6 - 2 * (j & 3))) & 3;
                    // Spreads 0 to 3 evenly over 0, 85, 170 and 255. At this depth every pixel is
                    // opaque.
                    const uint8_t grey = uint8_t(v * 85);
                    put(pixels, at, {grey, grey, grey});
                    break;
                }
                case 8: {
                    const uint8_t index = read_u8(machine, row + j);
                    if (index != TRANSPARENT_INDEX) put(pixels, at, palette_entry(machine, index));
                    break;
                }
                default: {
                    // Bytes lie in memory as blue, green, red; the fourth is ignored.
                    const Rgb c{read_u8(machine, row + 4 * j + 2), read_u8(machine, row + 4 * j + 1),
                                read_u8(machine, row + 4 * j)};
                    // The key came from the palette already widened, so the pixel is widened for
                    // the comparison only. The colour stored is the one read.
                    const Rgb widened{video::widen(c.r), video::widen(c.g), video::widen(c.b)};
                    if (widened != key) put(pixels, at, c);
                    break;
                }
            }
        }
    }
    return pixels;
}

// ---- the recorder

void HdDrawRecorder::push(DrawCmd command) {
    // Counts every command ever pushed, including those dropped later.
    ++pushed;
    // A full list loses its older half at once, so the cost of shifting is not paid on each push
    // when no frame hook arrives.
    if (current.size() > MAX_COMMANDS - 1)
        current.erase(current.begin(), current.begin() + current.size() / 2);
    current.push_back(std::move(command));
}

void HdDrawRecorder::frame() {
    // A return that was never seen would keep a watch armed; ending both here limits the loss to
    // one frame.
    busy.armed = false;
    context.armed = false;
    ++frame_hooks;
    // The old picture is dropped only now, when the commands that replace it are complete, so
    // committed never holds a half-drawn frame.
    if (clear_pending) {
        committed.clear();
        clear_pending = false;
    }
    if (current.empty()) return;
    committed.insert(committed.end(), std::make_move_iterator(current.begin()),
                     std::make_move_iterator(current.end()));
    current.clear();
    // Keeps the newest commands. KEEP_COMMITTED must not exceed MAX_COMMANDS, or the end of the
    // erased range would lie before the start of the list.
    if (committed.size() >= MAX_COMMANDS)
        committed.erase(committed.begin(), committed.end() - KEEP_COMMITTED);
}

void HdDrawRecorder::cover_check(int32_t left, int32_t top, int32_t right, int32_t bottom, const Rect& clip) {
    // Edges are inclusive and cut to the clip first, so a full-size shape under a smaller clip
    // does not count.
    if (std::max<int32_t>(left, clip.left) <= 0 && std::max<int32_t>(top, clip.top) <= 0 &&
        std::min<int32_t>(right, clip.right) >= SCREEN_WIDTH - 1 &&
        std::min<int32_t>(bottom, clip.bottom) >= SCREEN_HEIGHT - 1) {
        // Everything drawn earlier in this frame is now hidden. Callers must check before pushing
        // the covering command, or it would be erased too.
        current.clear();
        clear_pending = true;
        ++full_clears;
    }
}

void HdDrawRecorder::handle_hook(uint32_t pc, const sh4::Cpu& cpu, const Machine& machine) {
    // Handled ahead of the busy test, so a frame hook gets through and resets a watch that is
    // still armed.
    if (pc == HOOK_FRAME) {
        frame();
        return;
    }
    if (busy.armed) return;
    if (pc == HOOK_CONTEXT) {
        // Unlike busy, this watch hides nothing: bitmaps drawn before the routine returns are
        // recorded and marked with its tag.
        context.arm(cpu);
        context.tag = uint16_t(cpu.r[7]);
        return;
    }
    const uint32_t canvas = cpu.r[4];
    // Drawing to other bitmaps is dropped before busy is armed, so calls nested in it are judged
    // by their own canvas.
    if (!is_screen_canvas(machine, canvas)) return;
    const Rect clip = read_canvas_clip(machine, canvas);
    const uint32_t pen = read_u32(machine, canvas + CANVAS_PEN);
    const Rgb colour = resolve_color(machine, pen, read_u8(machine, canvas + CANVAS_PEN_INDEX));
    // At the entry the routine has not moved the stack pointer yet, so the fifth argument is right
    // at r15. Only the styled box and text use it.
    const uint32_t fifth = read_u32(machine, cpu.r[15]);
    const auto box_size = [&] {
        const uint16_t size = uint16_t(cpu.r[6]);
        // Tested after cutting to 16 bits, so 0x10000 also becomes 1.
        return size == 0 ? uint16_t(1) : size;
    };
    switch (pc) {
        case HOOK_FILL_RECT: {
            const Rect rect = normalised(read_rect(machine, cpu.r[5]));
            cover_check(rect.left, rect.top, rect.right, rect.bottom, clip);
            push(FillRect{rect, clip, pen, colour});
            break;
        }
        case HOOK_FRAME_RECT:
            // Armed before recording so that the lines this routine draws itself are not recorded
            // as well.
            busy.arm(cpu);
            push(FrameRect{normalised(read_rect(machine, cpu.r[5])), clip, pen, colour});
            break;
        case HOOK_BOX:
            busy.arm(cpu);
            push(Box{normalised(read_rect(machine, cpu.r[5])), box_size(), cpu.r[7] != 0, colour, clip});
            break;
        case HOOK_STYLED_BOX: {
            busy.arm(cpu);
            static constexpr uint8_t GREYS[] = {0xFF, 0x00, 0x55, 0xBB};
            Rgb second = colour;
            // Up to 0xFFFFFF the argument is a colour, 0x1000000 to 0x1000003 pick a grey
            // (0x1000002 gives 0x55), and anything else keeps the pen's colour.
            if (fifth <= 0xFFFFFF)
                second = direct(fifth);
            else if (fifth - 0x1000000 < 4)
                second = {GREYS[fifth - 0x1000000], GREYS[fifth - 0x1000000], GREYS[fifth - 0x1000000]};
            push(StyledBox{normalised(read_rect(machine, cpu.r[5])), box_size(), cpu.r[7] != 0, fifth,
                           (fifth >> 31) == 0, second, colour, clip});
            break;
        }
        case HOOK_HLINE: {
            // The ends are in r5 and r7 with y between them in r6, and may come in either order:
            // 100 and 0 give left 0, right 100.
            const int16_t a = low16(cpu.r[5]), b = low16(cpu.r[7]);
            push(HLine{std::min(a, b), low16(cpu.r[6]), std::max(a, b), clip, pen, colour});
            break;
        }
        case HOOK_VLINE: {
            const int16_t a = low16(cpu.r[6]), b = low16(cpu.r[7]);
            push(VLine{low16(cpu.r[5]), std::min(a, b), std::max(a, b), clip, pen, colour});
            break;
        }
        case HOOK_PIXEL:
            push(Pixel{low16(cpu.r[5]), low16(cpu.r[6]), clip, colour});
            break;
        case HOOK_TEXT: {
            busy.arm(cpu);
            const uint32_t limit = fifth >= 1 && fifth <= TEXT_LIMIT ? fifth : TEXT_LIMIT;
            CStr s = read_cstr_bytes(machine, cpu.r[7], limit);
            // Nothing to record, but busy stays armed, so pixels drawn by the routine are still
            // ignored.
            if (s.text.empty()) break;
            const uint32_t font = read_u32(machine, canvas + CANVAS_FONT);
            const uint8_t glyph_width = font ? read_u8(machine, font + FONT_GLYPH_WIDTH) : PLAIN_GLYPH_WIDTH;
            const uint8_t glyph_height =
                font ? read_u8(machine, font + FONT_GLYPH_HEIGHT) : PLAIN_GLYPH_HEIGHT;
            const uint32_t background = read_u32(machine, canvas + CANVAS_BACKGROUND);
            Text t;
            t.advances = text_advances(machine, font, glyph_width, s.source);
            t.text = std::move(s.text);
            t.x = low16(cpu.r[5]);
            t.y = low16(cpu.r[6]);
            t.clip = clip;
            t.word_a = read_u32(machine, canvas + CANVAS_WORD_A);
            t.word_b = read_u32(machine, canvas + CANVAS_WORD_B);
            t.pen = pen;
            t.background_word = background;
            t.glyph_width = glyph_width;
            t.glyph_height = glyph_height;
            t.colour = colour;
            t.background_colour =
                resolve_color(machine, background, read_u8(machine, canvas + CANVAS_BACKGROUND_INDEX));
            push(std::move(t));
            break;
        }
        case HOOK_BITMAP: {
            busy.arm(cpu);
            const uint32_t d = cpu.r[7];
            Bitmap bm;
            bm.x = low16(cpu.r[5]);
            bm.y = low16(cpu.r[6]);
            bm.width = read_u16(machine, d + BITMAP_WIDTH);
            bm.height = read_u16(machine, d + BITMAP_HEIGHT);
            bm.stride = read_u16(machine, d + BITMAP_STRIDE);
            bm.depth = read_u8(machine, d + BITMAP_DEPTH);
            bm.colour = colour;
            bm.clip = clip;
            bm.in_context = context.armed;
            // The tag outlasts its context, so it means something only when in_context is set.
            bm.context_tag = context.tag;
            // The size comes from guest memory; this bounds the pixel buffer to one screen before
            // anything is decoded.
            if (bm.width < 1 || bm.width > SCREEN_WIDTH || bm.height < 1 || bm.height > SCREEN_HEIGHT) break;
            // Worked out in 32 bits because x plus the width can pass the 16-bit range: 32767 +
            // 320 - 1 is 33086.
            cover_check(bm.x, bm.y, int32_t(bm.x) + bm.width - 1, int32_t(bm.y) + bm.height - 1, clip);
            const uint32_t data = read_u32(machine, d + BITMAP_DATA);
            // A bitmap without data is still recorded, with an empty pixel list.
            if (data != 0)
                bm.pixels =
                    decode_bitmap_rgba(machine, data, bm.width, bm.height, bm.stride, bm.depth, colour);
            push(std::move(bm));
            break;
        }
        default:
            break;
    }
}

}  // namespace machine::hd_gfx

namespace machine {

void Machine::observe_hd_gfx() {
    // The instruction count identifies the moment, so a second call before the guest moves on
    // can't record the same hook twice.
    if (!hd_recorder || instructions == hd_observed) return;
    hd_observed = instructions;
    hd_gfx::HdDrawRecorder& r = *hd_recorder;
    const uint32_t pc = cpu.pc;
    // Returns come before hooks: a watch ending at this address must not hide a hook at the same
    // address.
    if (r.busy.returned(pc, cpu.r[15])) r.busy.armed = false;
    if (r.context.returned(pc, cpu.r[15])) r.context.armed = false;
    if (hd_gfx::is_hook(pc)) r.handle_hook(pc, cpu, *this);
    if (jit) {
        const auto watched = [](const hd_gfx::ReturnWatch& w) {
            return w.armed ? std::optional<uint32_t>(w.return_pc) : std::nullopt;
        };
        // Set after the hook, which may just have armed a watch; one that is not armed passes no
        // address.
        jit->set_temp_stops(watched(r.busy), watched(r.context));
    }
}

}  // namespace machine
