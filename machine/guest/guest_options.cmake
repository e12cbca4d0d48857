# How bare-metal SH-4 guest images are compiled: finds the cross toolchain
# and sets
#   KWO_SH4_CC, KWO_SH4_OBJCOPY  the compiler and objcopy, or empty
#   KWO_GUEST_FLAGS              freestanding, own start-up code (add -T script)
#   KWO_GUEST_OPT, KWO_GUEST_DEPS  the optimisation and the plugin it needs
include(${PROJECT_SOURCE_DIR}/sh4/corpus/toolchain.cmake)
find_program(KWO_SH4_OBJCOPY NAMES sh4-linux-gnu-objcopy)
set(KWO_GUEST_FLAGS -m4 -ml -nostdlib -nostartfiles -static -ffreestanding -fno-tree-loop-distribute-patterns -Wall
    -Wl,--build-id=none)
# The cross compiler miscompiles branches on loaded values above -O0 unless
# the plugin switches off its sh_treg_combine passes.
if(TARGET sh4_no_treg_combine)
  set(KWO_GUEST_OPT -O2 -fplugin=$<TARGET_FILE:sh4_no_treg_combine>)
  set(KWO_GUEST_DEPS sh4_no_treg_combine)
else()
  message(STATUS "guest images: no compiler plugin; they are built at -O0")
  set(KWO_GUEST_OPT -O0)
  set(KWO_GUEST_DEPS "")
endif()
