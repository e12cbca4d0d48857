# The i686 Windows target of the cross tree, the deliverable's.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TVKD_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
