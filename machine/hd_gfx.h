#pragma once
// HD draw capture: watches the NQ guest OS enter the routines of its graphics
// library and records every call that draws on the 320 x 240 screen as a
// drawing command (coordinates, clip, colours, text, decoded bitmaps) instead
// of pixels. The machine holds the recorder optionally and shows it the PC at
// every run unit; compiled code returns to the run loop at the hook addresses
// and at the watched return addresses so that nothing is missed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sh4/cpu.h"

namespace machine {

class Machine;

namespace hd_gfx {

// The guest's graphics entry points, ascending; a hook fires when the PC
// stands at one of them.
inline constexpr uint32_t HOOK_FRAME = 0x893125F0;
inline constexpr uint32_t HOOK_BITMAP = 0x8931D310;
inline constexpr uint32_t HOOK_PIXEL = 0x8931DBC0;
inline constexpr uint32_t HOOK_HLINE = 0x8931F4F0;
inline constexpr uint32_t HOOK_VLINE = 0x8931F580;
inline constexpr uint32_t HOOK_FRAME_RECT = 0x8931FD60;
inline constexpr uint32_t HOOK_FILL_RECT = 0x8931FE50;
inline constexpr uint32_t HOOK_BOX = 0x893218D0;
inline constexpr uint32_t HOOK_STYLED_BOX = 0x89321AD0;
inline constexpr uint32_t HOOK_TEXT = 0x89321E20;
inline constexpr uint32_t HOOK_CONTEXT = 0x89324660;
inline constexpr std::array<uint32_t, 11> HOOK_ADDRESSES = {
    HOOK_FRAME,     HOOK_BITMAP, HOOK_PIXEL,      HOOK_HLINE, HOOK_VLINE,   HOOK_FRAME_RECT,
    HOOK_FILL_RECT, HOOK_BOX,    HOOK_STYLED_BOX, HOOK_TEXT,  HOOK_CONTEXT,
};
bool is_hook(uint32_t pc);

inline constexpr uint16_t SCREEN_WIDTH = 320;
inline constexpr uint16_t SCREEN_HEIGHT = 240;
// `current` never holds more; `committed` is cut to KEEP_COMMITTED on reaching it.
inline constexpr size_t MAX_COMMANDS = 16384;
inline constexpr size_t KEEP_COMMITTED = 8192;
// The 8-bit palette index drawn as transparent.
inline constexpr uint8_t TRANSPARENT_INDEX = 124;

// A rectangle with left <= right and top <= bottom once normalised.
struct Rect {
    int16_t left = 0;
    int16_t top = 0;
    int16_t right = 0;
    int16_t bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct FillRect {
    Rect rect;
    Rect clip;
    uint32_t pen = 0;
    Rgb colour;
    bool operator==(const FillRect&) const = default;
};

struct FrameRect {
    Rect rect;
    Rect clip;
    uint32_t pen = 0;
    Rgb colour;
    bool operator==(const FrameRect&) const = default;
};

struct StyledBox {
    Rect rect;
    uint16_t size = 0;
    bool flag = false;
    uint32_t argument = 0;
    bool non_negative = false;
    Rgb second_colour;
    Rgb colour;
    Rect clip;
    bool operator==(const StyledBox&) const = default;
};

struct Box {
    Rect rect;
    uint16_t size = 0;
    bool flag = false;
    Rgb colour;
    Rect clip;
    bool operator==(const Box&) const = default;
};

struct HLine {
    int16_t left = 0;
    int16_t y = 0;
    int16_t right = 0;
    Rect clip;
    uint32_t pen = 0;
    Rgb colour;
    bool operator==(const HLine&) const = default;
};

struct VLine {
    int16_t x = 0;
    int16_t top = 0;
    int16_t bottom = 0;
    Rect clip;
    uint32_t pen = 0;
    Rgb colour;
    bool operator==(const VLine&) const = default;
};

struct Pixel {
    int16_t x = 0;
    int16_t y = 0;
    Rect clip;
    Rgb colour;
    bool operator==(const Pixel&) const = default;
};

struct Text {
    std::string text;                // UTF-8
    std::vector<uint16_t> advances;  // one per source byte
    int16_t x = 0;
    int16_t y = 0;
    Rect clip;
    uint32_t word_a = 0;
    uint32_t word_b = 0;
    uint32_t pen = 0;
    uint32_t background_word = 0;
    uint8_t glyph_width = 0;
    uint8_t glyph_height = 0;
    Rgb colour;
    Rgb background_colour;
    bool operator==(const Text&) const = default;
};

struct Bitmap {
    std::vector<uint8_t> pixels;  // RGBA, rows top first
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t stride = 0;
    uint8_t depth = 0;
    Rgb colour;
    Rect clip;
    bool in_context = false;
    uint16_t context_tag = 0;
    bool operator==(const Bitmap&) const = default;
};

// One drawing command; the variant's index is the kind (FillRect 0 ... Bitmap 8).
using DrawCmd = std::variant<FillRect, FrameRect, StyledBox, Box, HLine, VLine, Pixel, Text, Bitmap>;
// The kind's name: "FillRect" ... "Bitmap".
const char* kind_name(const DrawCmd& cmd);
// One line of text: the kind's name, then each field in order as name=value
// (rectangles as left,top,right,bottom; words in 8 and colours in 6 hex
// digits; text and pixels as hex bytes; advances as decimals joined by commas).
std::string describe(const DrawCmd& cmd);

// A routine entered at a hook, watched until the guest returns from it.
struct ReturnWatch {
    bool armed = false;
    uint32_t return_pc = 0;
    uint32_t return_sp = 0;
    void arm(const sh4::Cpu& cpu) { *this = {true, cpu.pr, cpu.r[15]}; }
    // The guest stands at the return address with its stack back within 32 bytes.
    bool returned(uint32_t pc, uint32_t sp) const;
};

struct ContextWatch : ReturnWatch {
    uint16_t tag = 0;
};

class HdDrawRecorder {
  public:
    std::vector<DrawCmd> committed;
    std::vector<DrawCmd> current;
    ContextWatch context;
    ReturnWatch busy;
    uint64_t pushed = 0;
    uint64_t frame_hooks = 0;
    uint64_t full_clears = 0;
    bool clear_pending = false;

    // Runs the hook at `pc` with the guest's registers in `cpu`, reading its
    // structures from the machine's memory.
    void handle_hook(uint32_t pc, const sh4::Cpu& cpu, const Machine& machine);
    void push(DrawCmd command);

  private:
    void frame();
    // The full-screen rule: a cover of the whole screen after clipping hides
    // everything drawn before it.
    void cover_check(int32_t left, int32_t top, int32_t right, int32_t bottom, const Rect& clip);
};

// ---- guest memory, read without side effects (little-endian)

// 0 outside SDRAM, area-2 RAM and flash.
uint8_t read_u8(const Machine& machine, uint32_t address);
uint16_t read_u16(const Machine& machine, uint32_t address);
uint32_t read_u32(const Machine& machine, uint32_t address);
// Four signed 16-bit values x0, y0, x1, y1, as stored.
Rect read_rect(const Machine& machine, uint32_t address);
Rect normalised(const Rect& r);
Rect read_canvas_clip(const Machine& machine, uint32_t canvas);
bool is_screen_canvas(const Machine& machine, uint32_t canvas);
Rgb resolve_color(const Machine& machine, uint32_t word, uint8_t palette_index);

struct CStr {
    std::string text;             // UTF-8, bytes outside printable ASCII mapped to U+E000 + byte
    std::vector<uint8_t> source;  // the guest bytes taken, carriage returns left out
    bool operator==(const CStr&) const = default;
};
CStr read_cstr_bytes(const Machine& machine, uint32_t address, uint32_t limit);
// The advance of each source byte in the font at `font` (0 for none).
std::vector<uint16_t> text_advances(const Machine& machine, uint32_t font, uint8_t glyph_width,
                                    const std::vector<uint8_t>& source);
// width x height RGBA pixels; transparent throughout for an unsupported depth.
std::vector<uint8_t> decode_bitmap_rgba(const Machine& machine, uint32_t data, uint16_t width,
                                        uint16_t height, uint16_t stride, uint8_t depth, Rgb colour);

}  // namespace hd_gfx
}  // namespace machine
