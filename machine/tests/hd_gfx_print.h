#pragma once
// Drawing commands print as their text line in test failures.
#include <ostream>

#include "machine/hd_gfx.h"

namespace machine::hd_gfx {

#define KWO_HD_PRINT(Kind) \
    inline void PrintTo(const Kind& c, std::ostream* os) { *os << describe(DrawCmd{c}); }
KWO_HD_PRINT(FillRect)
KWO_HD_PRINT(FrameRect)
KWO_HD_PRINT(StyledBox)
KWO_HD_PRINT(Box)
KWO_HD_PRINT(HLine)
KWO_HD_PRINT(VLine)
KWO_HD_PRINT(Pixel)
KWO_HD_PRINT(Text)
KWO_HD_PRINT(Bitmap)
#undef KWO_HD_PRINT

}  // namespace machine::hd_gfx
