# Checks that a raw guest image has a power-of-two size (objcopy pads it).
file(SIZE ${IMAGE} size)
math(EXPR low "${size} & (${size} - 1)")
if(size EQUAL 0 OR NOT low EQUAL 0)
  message(FATAL_ERROR "${IMAGE}: ${size} bytes is not a power of two; raise the padding")
endif()
