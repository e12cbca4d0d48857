# Finds the SH-4 cross toolchain and QEMU's user-mode SH-4, the outside
# reference the guest corpus is compared against. Sets:
#   KWO_SH4_CC         the cross compiler, or empty
#   KWO_SH4_QEMU       qemu-sh4, or empty
#   KWO_SH4_PLUGIN_INC the compiler's plugin headers, or empty
find_program(KWO_SH4_CC NAMES sh4-linux-gnu-gcc sh4-linux-gnu-gcc-12)
find_program(KWO_SH4_QEMU NAMES qemu-sh4 qemu-sh4-static)
set(KWO_SH4_PLUGIN_INC "")
if(KWO_SH4_CC)
  execute_process(COMMAND ${KWO_SH4_CC} -print-file-name=plugin
                  OUTPUT_VARIABLE _kwo_plugin_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kwo_rc)
  if(_kwo_rc EQUAL 0 AND EXISTS "${_kwo_plugin_dir}/include/gcc-plugin.h")
    set(KWO_SH4_PLUGIN_INC "${_kwo_plugin_dir}/include")
  endif()
endif()
