# The driver's sources, which the cross tree builds into the image and the
# Linux tree into tvkd_core: every source of windows/kernel and its stand-ins.
# The image alone also gets image/ (the C++ run-time support, the DDK's
# interface identifiers and the guarded copy in assembly, which the Linux
# build has from elsewhere).
set(TVKD_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB TVKD_KERNEL_SOURCES CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/*.cpp ${TVKD_KERNEL_DIR}/standins/*.cpp)
file(GLOB TVKD_IMAGE_SOURCES CONFIGURE_DEPENDS ${TVKD_KERNEL_DIR}/image/*.cpp ${TVKD_KERNEL_DIR}/image/*.S)
# The kernel's C++: no exceptions, RTTI or thread-safe statics, in both builds.
set(TVKD_KERNEL_CXX_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -Wno-multichar)
