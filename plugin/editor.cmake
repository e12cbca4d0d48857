# The editor library kwo_plugin_editor: Debian's Dear ImGui 1.86 (libimgui.a
# with its FreeType builder and OpenGL 3 backend, position-independent) and
# the stb it calls (libstb.a), and the five embedded fonts (see
# fonts/README.md). The plug-in's version script keeps all of it private.
find_path(KWO_IMGUI_INCLUDE imgui/imgui.h)
find_library(KWO_IMGUI_LIB NAMES libimgui.a imgui)
find_library(KWO_STB_LIB NAMES libstb.a stb)
find_package(Freetype REQUIRED)
if(NOT KWO_IMGUI_INCLUDE OR NOT KWO_IMGUI_LIB OR NOT KWO_STB_LIB)
  message(FATAL_ERROR "Dear ImGui or stb is missing (libimgui-dev, libstb-dev): install them with ./dev deps")
endif()

set(KWO_FONT_JETBRAINS_MONO /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf)
set(KWO_FONT_ROBOTO_CONDENSED /usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf)
set(KWO_FONT_ROBOTO_CONDENSED_BOLD /usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf)
set(KWO_GEIST_DIR ${PROJECT_SOURCE_DIR}/build/deps/geist/package/dist/fonts)
set(KWO_FONT_GEIST ${KWO_GEIST_DIR}/geist-sans/Geist-Regular.ttf)
set(KWO_FONT_GEIST_MONO ${KWO_GEIST_DIR}/geist-mono/GeistMono-Regular.ttf)
set(KWO_EDITOR_FONTS ${KWO_FONT_JETBRAINS_MONO} ${KWO_FONT_ROBOTO_CONDENSED} ${KWO_FONT_ROBOTO_CONDENSED_BOLD}
    ${KWO_FONT_GEIST} ${KWO_FONT_GEIST_MONO})
foreach(font ${KWO_EDITOR_FONTS})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "The editor's font ${font} is missing: ./dev deps installs fonts-jetbrains-mono and "
                        "fonts-roboto-unhinted and fetches the Geist fonts (npm pack geist@1.7.2) into build/deps/geist")
  endif()
endforeach()
# The fonts' licence texts, shipped beside the installed plug-in.
set(KWO_EDITOR_LICENSES ${PROJECT_SOURCE_DIR}/build/deps/geist/package/LICENSE.txt
    /usr/share/doc/fonts-jetbrains-mono/copyright /usr/share/doc/fonts-roboto-unhinted/copyright
    /usr/share/common-licenses/Apache-2.0)
set(KWO_EDITOR_LICENSE_NAMES Geist-OFL-1.1.txt JetBrains-Mono-copyright.txt Roboto-copyright.txt Apache-2.0.txt)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/fonts/embed.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/editor_fonts.cpp @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/editor_fonts.cpp PROPERTIES OBJECT_DEPENDS
                            "${KWO_EDITOR_FONTS}")

# The editor's sources are its five rooms, in their layers: ui/ (the toolkit
# layer), window/, skin/ (less skin/layout.cpp, which is the shell's),
# native_ui/ and editor/.
set(PLUGIN_EDITOR_SOURCES)
foreach(room ui window skin native_ui editor)
  file(GLOB_RECURSE room_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.mm)
  list(APPEND PLUGIN_EDITOR_SOURCES ${room_sources})
endforeach()
list(REMOVE_ITEM PLUGIN_EDITOR_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/skin/layout.cpp)
# The macOS files (*_apple.cpp, *_apple.mm: the main queue, the dialogs over
# AppKit) build only there, the Objective-C++ ones with ARC.
if(APPLE)
  enable_language(OBJCXX)
  set(objcxx_sources ${PLUGIN_EDITOR_SOURCES})
  list(FILTER objcxx_sources INCLUDE REGEX "\\.mm$")
  set_source_files_properties(${objcxx_sources} PROPERTIES COMPILE_OPTIONS -fobjc-arc)
else()
  list(FILTER PLUGIN_EDITOR_SOURCES EXCLUDE REGEX "_apple\\.(cpp|mm)$")
endif()
add_library(kwo_plugin_editor STATIC ${PLUGIN_EDITOR_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/editor_fonts.cpp)
target_include_directories(kwo_plugin_editor PUBLIC ${PROJECT_SOURCE_DIR})
# (The OpenGL 3 backend's header includes "imgui.h" from its own folder.)
target_include_directories(kwo_plugin_editor SYSTEM PRIVATE ${KWO_IMGUI_INCLUDE} ${KWO_IMGUI_INCLUDE}/imgui)
# The editor window: Xlib with its XCB side, and GLX.
find_package(X11 REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
if(NOT X11_X11_xcb_FOUND OR NOT X11_xcb_FOUND)
  message(FATAL_ERROR "libX11-xcb or libxcb is missing (libx11-xcb-dev, libxcb1-dev): install them with ./dev deps")
endif()
# The X11 window (Xlib's macros: None, Bool, NoValue, ...) and the editor
# window (GL_GLEXT_PROTOTYPES before its GL headers) stay files of their own.
kwo_unity(kwo_plugin_editor SKIP window/x11.cpp editor/editor_window.cpp)
target_link_libraries(kwo_plugin_editor PUBLIC kwo_plugin_core PRIVATE ${KWO_IMGUI_LIB} ${KWO_STB_LIB}
                      Freetype::Freetype ${CMAKE_DL_LIBS} X11::X11 X11::X11_xcb X11::xcb OpenGL::GLX OpenGL::OpenGL)

if(APPLE)
  # The main dispatch queue is in libSystem; the open panel in AppKit.
  target_link_libraries(kwo_plugin_editor PRIVATE "-framework AppKit")
endif()

# The file dialogs: the desktop portal over sd-bus (libsystemd is on every
# Debian system; the tests run a private dbus-daemon).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KWO_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(kwo_plugin_editor PRIVATE PkgConfig::KWO_SYSTEMD)

file(GLOB PLUGIN_EDITOR_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/editor/*.cpp)
if(PLUGIN_EDITOR_TEST_SOURCES)
  kwo_test(plugin_editor_tests editor SOURCES ${PLUGIN_EDITOR_TEST_SOURCES} LIBS kwo_plugin_editor)
endif()
# The editor's dialogs in their macOS form, over a queue of the tests' own
# (label macos).
file(GLOB PLUGIN_MACOS_EDITOR_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/macos/editor/*.cpp)
if(PLUGIN_MACOS_EDITOR_TEST_SOURCES)
  kwo_test(plugin_macos_editor_tests macos SOURCES ${PLUGIN_MACOS_EDITOR_TEST_SOURCES} LIBS kwo_plugin_editor)
endif()
# The panel skin (label panel): the drawing canvas, the chassis, the key caps
# and the panel view.
# Their goldens are block means of the images (tests/panel/goldens).
file(GLOB PLUGIN_PANEL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/panel/*.cpp)
if(PLUGIN_PANEL_TEST_SOURCES)
  find_package(PNG REQUIRED)
  kwo_test(plugin_panel_tests panel SOURCES ${PLUGIN_PANEL_TEST_SOURCES} LIBS kwo_plugin_editor PNG::PNG)
  if(TARGET plugin_panel_tests)
    target_compile_definitions(plugin_panel_tests PRIVATE
                               KWO_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/panel/goldens")
  endif()
endif()
file(GLOB PLUGIN_PANEL_THREAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/panel/threads/*.cpp)
if(PLUGIN_PANEL_THREAD_SOURCES)
  kwo_test(plugin_panel_thread_tests panel SOURCES ${PLUGIN_PANEL_THREAD_SOURCES} LIBS kwo_plugin_editor THREADS)
endif()
file(GLOB PLUGIN_EDITOR_THREAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/editor/threads/*.cpp)
if(PLUGIN_EDITOR_THREAD_SOURCES)
  kwo_test(plugin_editor_thread_tests editor SOURCES ${PLUGIN_EDITOR_THREAD_SOURCES} LIBS kwo_plugin_editor THREADS)
endif()
file(GLOB PLUGIN_DIALOG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/editor/dialog/*.cpp)
if(PLUGIN_DIALOG_TEST_SOURCES)
  kwo_test(plugin_dialog_tests editor SOURCES ${PLUGIN_DIALOG_TEST_SOURCES} LIBS kwo_plugin_editor
           PkgConfig::KWO_SYSTEMD THREADS)
endif()
file(GLOB PLUGIN_WINDOW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/*.cpp)
if(PLUGIN_WINDOW_TEST_SOURCES)
  kwo_test(plugin_window_tests editor SOURCES ${PLUGIN_WINDOW_TEST_SOURCES} LIBS kwo_plugin_editor)
endif()
# The window under a server of its own: each program starts one Xvfb.
file(GLOB PLUGIN_WINDOW_X11_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/x11/*.cpp)
if(PLUGIN_WINDOW_X11_TEST_SOURCES AND NOT KWO_FUZZ)
  find_package(PNG REQUIRED)
  kwo_test(plugin_window_x11_tests editor-x11 SOURCES ${PLUGIN_WINDOW_X11_TEST_SOURCES}
           ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/offscreen.cpp LIBS kwo_plugin_editor X11::X11 X11::xcb
           OpenGL::OpenGL OpenGL::GLX PNG::PNG THREADS)
  target_include_directories(plugin_window_x11_tests SYSTEM PRIVATE ${KWO_IMGUI_INCLUDE} ${KWO_IMGUI_INCLUDE}/imgui)
  target_compile_definitions(plugin_window_x11_tests PRIVATE
                             KWO_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/window/goldens")
endif()

# The card pages' state, messages, memory maps, randomiser and run (label
# cards), with the fake card link that card-run shares.
file(GLOB PLUGIN_CARD_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cards/*.cpp)
if(PLUGIN_CARD_TEST_SOURCES)
  kwo_test(card_tests cards SOURCES ${PLUGIN_CARD_TEST_SOURCES}
           ${CMAKE_CURRENT_SOURCE_DIR}/tests/cards/support/fake_card_link.cpp LIBS kwo_plugin_editor)
endif()
# Test files whose file-local names meet another file's in a unity batch
# stay translation units of their own (offscreen.cpp: the X headers' Window
# meets the window library's).
kwo_unity(SKIP tests/cards/md2_mappings_tests.cpp tests/pages/frame_tests.cpp tests/pages/matrix_tests.cpp
          tests/pages/osc_tests.cpp tests/pages/random_tests.cpp tests/support/offscreen.cpp)

# The page rig (headless pages under scripted input with a fake engine) and
# the pages' tests.
if(NOT KWO_FUZZ)
  add_library(kwo_pages_rig STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/pages/rig.cpp
              ${PROJECT_SOURCE_DIR}/engine/tests/fixture.cpp)
  target_link_libraries(kwo_pages_rig PUBLIC kwo_plugin_editor kwo_engine kwo_os_layout GTest::gtest)
  file(GLOB PLUGIN_PAGES_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/pages/*_tests.cpp)
  kwo_test(plugin_pages_tests pages SOURCES ${PLUGIN_PAGES_TEST_SOURCES} LIBS kwo_pages_rig)
endif()
# The card rig (the card pages headless under scripted input) and the card
# pages' tests (label card_pages).
if(NOT KWO_FUZZ)
  add_library(kwo_card_rig STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/cards/support/card_rig.cpp)
  target_link_libraries(kwo_card_rig PUBLIC kwo_plugin_editor)
  file(GLOB CARD_PAGE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cards/pages/*_tests.cpp)
  kwo_test(card_page_tests card_pages SOURCES ${CARD_PAGE_TEST_SOURCES} LIBS kwo_card_rig kwo_pages_rig)
  # Their screenshots under an X server of the program's own, written to
  # screenshots/cards/ in the build tree.
  file(GLOB CARD_PAGE_SHOT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cards/pages/x11/*_tests.cpp)
  find_package(PNG REQUIRED)
  kwo_test(card_page_shot_tests card_pages SOURCES ${CARD_PAGE_SHOT_SOURCES}
           ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/offscreen.cpp LIBS kwo_card_rig X11::X11 X11::xcb
           OpenGL::OpenGL OpenGL::GLX PNG::PNG)
  if(TARGET card_page_shot_tests)
    target_include_directories(card_page_shot_tests SYSTEM PRIVATE ${KWO_IMGUI_INCLUDE} ${KWO_IMGUI_INCLUDE}/imgui)
    target_compile_definitions(card_page_shot_tests PRIVATE KWO_GOLDEN_DIR=""
                               KWO_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots/cards")
  endif()
endif()
# The pages' screenshots under an X server of the program's own.
file(GLOB PLUGIN_PAGES_SHOT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/pages/x11/*.cpp)
if(PLUGIN_PAGES_SHOT_SOURCES AND NOT KWO_FUZZ)
  find_package(PNG REQUIRED)
  kwo_test(plugin_pages_shot_tests pages SOURCES ${PLUGIN_PAGES_SHOT_SOURCES}
           ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/offscreen.cpp LIBS kwo_pages_rig X11::X11 X11::xcb
           OpenGL::OpenGL OpenGL::GLX PNG::PNG)
  target_include_directories(plugin_pages_shot_tests SYSTEM PRIVATE ${KWO_IMGUI_INCLUDE} ${KWO_IMGUI_INCLUDE}/imgui)
  target_compile_definitions(plugin_pages_shot_tests PRIVATE
                             KWO_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/pages/goldens"
                             KWO_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots/pages")
endif()
