# Cross-build for the box: 32-bit ARM Linux (armhf) with Debian's cross compiler and the
# armhf libraries installed beside the host's through multiarch (scripts/install-deps).
# Programs that CMake or ctest run (tests, test discovery) go through qemu-arm-static, so no
# binfmt registration is needed. The armhf loader and libraries live at their multiarch paths
# on the host, where the emulator's default prefix already finds them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(PU_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PU_QEMU_ARM})

# libonig-dev cannot be installed for two architectures at once (it is not multiarch); the
# headers are architecture-independent and come from the host's package, the armhf library
# from libonig5:armhf, described by the pkg-config file beside this one.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig:${CMAKE_CURRENT_LIST_DIR}/armhf")
