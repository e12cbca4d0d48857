# The plug-in library hosts load: the CLAP and the VST3 wrappers over the
# core, one shared object exporting exactly clap_entry, GetPluginFactory,
# ModuleEntry and ModuleExit. It is laid out as the formats want it:
#   build/plugin/KWO Emulator.clap
#   build/plugin/KWO Emulator.vst3/Contents/x86_64-linux/KWO Emulator.so
# The format interfaces are used where Debian installs them: CLAP from
# dpf-source, VST3's pluginterfaces from juce-modules-source-data.
find_path(KWO_CLAP_INCLUDE clap/entry.h PATHS /usr/share/dpf/distrho/src NO_DEFAULT_PATH)
find_path(KWO_VST3_SDK pluginterfaces/base/funknown.h
          PATHS /usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK NO_DEFAULT_PATH)
if(NOT KWO_CLAP_INCLUDE)
  message(FATAL_ERROR "The CLAP headers are missing (clap/entry.h under /usr/share/dpf/distrho/src): "
                      "install dpf-source, for instance with ./dev deps")
endif()
if(NOT KWO_VST3_SDK)
  message(FATAL_ERROR "The VST3 interfaces are missing (pluginterfaces/ under /usr/share/juce/modules/"
                      "juce_audio_processors/format_types/VST3_SDK): install juce-modules-source-data, "
                      "for instance with ./dev deps")
endif()

# The interfaces as a library of their own: their headers as system headers,
# and the one source of theirs the interfaces need compiled.
add_library(kwo_vst3_interfaces STATIC ${KWO_VST3_SDK}/pluginterfaces/base/funknown.cpp)
target_include_directories(kwo_vst3_interfaces SYSTEM PUBLIC ${KWO_VST3_SDK})
target_compile_options(kwo_vst3_interfaces PRIVATE -w)
add_library(kwo_clap_interface INTERFACE)
target_include_directories(kwo_clap_interface SYSTEM INTERFACE ${KWO_CLAP_INCLUDE})

file(GLOB PLUGIN_FORMAT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/clap/*.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/vst3/*.cpp)
# The fuzzing build builds it only for kwo-testhost's checks (label hosts).
if(KWO_FUZZ)
  add_library(kwo_plugin SHARED EXCLUDE_FROM_ALL ${PLUGIN_FORMAT_SOURCES})
else()
  add_library(kwo_plugin SHARED ${PLUGIN_FORMAT_SOURCES})
endif()
target_link_libraries(kwo_plugin PRIVATE kwo_plugin_core kwo_plugin_editor kwo_vst3_interfaces kwo_clap_interface)
# vst3/iids.cpp defines the interfaces' identifiers (INIT_CLASS_IID before its
# includes): a file of its own.
kwo_unity(kwo_plugin SKIP vst3/iids.cpp)
set_target_properties(kwo_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
target_link_options(kwo_plugin PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
# Every symbol resolved in the library itself; clang's sanitizer runtimes live
# in the executable that loads it (kwo-testhost), so the fuzzing build's
# library leaves theirs to it.
if(NOT KWO_FUZZ)
  target_link_options(kwo_plugin PRIVATE -Wl,--no-undefined)
endif()

set(KWO_CLAP_FILE "${CMAKE_CURRENT_BINARY_DIR}/KWO Emulator.clap")
set(KWO_VST3_BUNDLE "${CMAKE_CURRENT_BINARY_DIR}/KWO Emulator.vst3")
add_custom_command(TARGET kwo_plugin POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kwo_plugin> "${KWO_CLAP_FILE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KWO_VST3_BUNDLE}/Contents/x86_64-linux"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kwo_plugin>
          "${KWO_VST3_BUNDLE}/Contents/x86_64-linux/KWO Emulator.so"
  VERBATIM)
# The licence texts of the fonts the editor embeds: "KWO Emulator licenses"
# beside the products, and inside the VST3 bundle.
set(KWO_LICENSE_DIR "${CMAKE_CURRENT_BINARY_DIR}/KWO Emulator licenses")
set(copy_licenses)
foreach(file name IN ZIP_LISTS KWO_EDITOR_LICENSES KWO_EDITOR_LICENSE_NAMES)
  list(APPEND copy_licenses
       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} "${KWO_LICENSE_DIR}/${name}"
       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} "${KWO_VST3_BUNDLE}/Contents/Resources/licenses/${name}")
endforeach()
add_custom_command(TARGET kwo_plugin POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KWO_LICENSE_DIR}" "${KWO_VST3_BUNDLE}/Contents/Resources/licenses"
  ${copy_licenses}
  VERBATIM)
