# Writes OUT, a header holding the bytes of IMAGE as TESTOS_GUEST_IMAGE (and
# TESTOS_GUEST_IMAGE_SIZE); an empty IMAGE gives size 0.
set(body "0")
set(size 0)
if(IMAGE)
  file(READ ${IMAGE} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from the test OS's guest image; do not edit.\n"
  "#pragma once\n#include <cstddef>\n#include <cstdint>\n"
  "inline constexpr uint8_t TESTOS_GUEST_IMAGE[] = {\n    ${body}\n};\n"
  "inline constexpr size_t TESTOS_GUEST_IMAGE_SIZE = ${size};\n")
file(RENAME ${OUT}.tmp ${OUT})
