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
