# The installation and settings tools in the cross tree (i686, static, no C++
# library): the settings program built twice, Tvcf7360.dat and Tvcf6360.dat,
# with their image checks (label windows-images). Included by
# windows/cross/CMakeLists.txt after the multimedia driver's part, whose
# flags, seam and runner settings it shares.
enable_language(RC)
set(settings_dir ${setup_dir}/settings)
set(TVSETUP_OUT ${CMAKE_BINARY_DIR}/setup)
file(MAKE_DIRECTORY ${TVSETUP_OUT})

# Code of the tools: the multimedia driver's flags, and unused functions of a
# shared source (the seam's clock) left out of the image with their imports.
set(TVSETUP_FLAGS $<$<COMPILE_LANGUAGE:C,CXX>:${TVMM_FLAGS} -ffunction-sections -fdata-sections>)
set(TVSETUP_LINK -static -nostdlib -nostartfiles -Wl,--gc-sections)

# The icons of the package's own drawing.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(tvsetup_icon file red green blue)
  add_custom_command(OUTPUT ${TVSETUP_OUT}/${file}
                     COMMAND Python3::Interpreter ${setup_dir}/tools/make-icon.py ${TVSETUP_OUT}/${file} ${red} ${green} ${blue}
                     DEPENDS ${setup_dir}/tools/make-icon.py
                     COMMENT "Icon ${file}")
endfunction()
tvsetup_icon(settings.ico 40 90 160)
set_source_files_properties(${settings_dir}/settings.rc PROPERTIES OBJECT_DEPENDS ${TVSETUP_OUT}/settings.ico)

# tvcf_program(NAME BUILD SEAM...): the settings program of BUILD (6360 or
# 7360) over the given device seam, named NAME.dat in DIR.
function(tvcf_program name build dir)
  add_executable(${name} ${settings_dir}/settings_program.cpp ${settings_dir}/build_table.cpp
                         ${settings_dir}/settings_rules.cpp ${mme_dir}/unit_path.cpp ${settings_dir}/settings.rc
                         ${ARGN})
  target_compile_options(${name} PRIVATE ${TVSETUP_FLAGS})
  target_compile_definitions(${name} PRIVATE TVCF_BUILD=${build})
  target_include_directories(${name} PRIVATE ${TVKD_REPOSITORY} ${TVSETUP_OUT})
  target_link_options(${name} PRIVATE ${TVSETUP_LINK} -Wl,-e,_SettingsEntry -Wl,--subsystem,windows)
  target_link_libraries(${name} PRIVATE kernel32 user32 gdi32 comctl32 msvcrt gcc)
  set_target_properties(${name} PROPERTIES SUFFIX .dat RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()
tvcf_program(Tvcf7360 7360 ${TVKD_OUT} ${mme_dir}/device_io_win32.cpp)
tvcf_program(Tvcf6360 6360 ${TVKD_OUT} ${mme_dir}/device_io_win32.cpp)

# ---- The control-panel applet Panlet.cpl --------------------------------------
set(applet_dir ${setup_dir}/applet)
tvsetup_icon(panlet.ico 150 40 40)
set_source_files_properties(${applet_dir}/panlet.rc PROPERTIES OBJECT_DEPENDS ${TVSETUP_OUT}/panlet.ico)
add_library(Panlet SHARED ${applet_dir}/panlet.cpp ${applet_dir}/panlet.rc ${mme_dir}/unit_path.cpp
                          ${mme_dir}/device_io_win32.cpp)
target_compile_options(Panlet PRIVATE ${TVSETUP_FLAGS})
target_include_directories(Panlet PRIVATE ${TVKD_REPOSITORY} ${TVSETUP_OUT})
target_link_options(Panlet PRIVATE ${TVSETUP_LINK} -Wl,--subsystem,windows -Wl,-e,_DllMain@12 -Wl,--kill-at ${applet_dir}/panlet.def)
set_property(TARGET Panlet APPEND PROPERTY LINK_DEPENDS ${applet_dir}/panlet.def)
target_link_libraries(Panlet PRIVATE kernel32 user32 msvcrt gcc)
set_target_properties(Panlet PROPERTIES PREFIX "" SUFFIX .cpl RUNTIME_OUTPUT_DIRECTORY ${TVKD_OUT})

# ---- Test tools -------------------------------------------------------------
set(TVSETUP_TEST_OUT ${TVKD_TEST_OUT}/setup)
add_executable(setup-run ${setup_dir}/tools/setup_run.cpp)
target_compile_options(setup-run PRIVATE ${TVSETUP_FLAGS})
target_link_options(setup-run PRIVATE -static)
target_link_libraries(setup-run PRIVATE comctl32 setupapi advapi32)
set_target_properties(setup-run PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVSETUP_TEST_OUT})

# The display tests' copy of the applet, and a recorder that the tests name
# Tvcf6360.dat to see what the applet starts.
add_custom_command(TARGET Panlet POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Panlet> ${TVSETUP_TEST_OUT}/Panlet.cpl)
add_executable(applet-recorder ${setup_dir}/tools/recorder.cpp)
target_compile_options(applet-recorder PRIVATE ${TVSETUP_FLAGS})
target_link_options(applet-recorder PRIVATE ${TVSETUP_LINK} -Wl,-e,_RecorderEntry -Wl,--subsystem,windows)
target_link_libraries(applet-recorder PRIVATE kernel32 user32 msvcrt gcc)
set_target_properties(applet-recorder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TVSETUP_TEST_OUT})

# The settings program over the scripted seam, for the display tests.
tvcf_program(tvcf7360-script 7360 ${TVSETUP_TEST_OUT} ${settings_dir}/device_io_script.cpp)
tvcf_program(tvcf6360-script 6360 ${TVSETUP_TEST_OUT} ${settings_dir}/device_io_script.cpp)

# The display tests (label wine-gui): setup-gui-test of the Linux tree that
# ./dev names here, on an X server and a wineserver of its own.
set(TVKD_LINUX_BUILD "" CACHE PATH "The Linux build tree whose setup-gui-test runs the display tests")
if(TVKD_LINUX_BUILD)
  add_test(NAME wine-gui.settings COMMAND ${TVKD_LINUX_BUILD}/windows-linux/setup/wine/setup-gui-test)
  set_tests_properties(wine-gui.settings PROPERTIES
                       LABELS wine-gui FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix TIMEOUT 600
                       PASS_REGULAR_EXPRESSION "(^|\n)[1-9][0-9]* passed, 0 failed"
                       ENVIRONMENT "SETUP_GUI_PREFIX=${wine_prefix};SETUP_GUI_PROGRAMS=${TVSETUP_TEST_OUT};SETUP_GUI_SHOTS=${CMAKE_BINARY_DIR}/test-shots")
endif()

# ---- Image checks (label windows-images) -------------------------------------
# tvsetup_image_check(TARGET SUBSYSTEM EXPORTS DLLS)
function(tvsetup_image_check target subsystem exports dlls)
  add_test(NAME windows-images.${target}
           COMMAND bash ${setup_dir}/wine/check-setup-image.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}> ${subsystem}
                   "${exports}" "${dlls}")
  set_tests_properties(windows-images.${target} PROPERTIES LABELS windows-images)
endfunction()
tvsetup_image_check(Tvcf7360 2 "" "kernel32.dll user32.dll gdi32.dll comctl32.dll msvcrt.dll")
tvsetup_image_check(Tvcf6360 2 "" "kernel32.dll user32.dll gdi32.dll comctl32.dll msvcrt.dll")
tvsetup_image_check(Panlet 2 "CPlApplet" "kernel32.dll user32.dll msvcrt.dll")
