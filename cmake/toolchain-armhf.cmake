# Cross build for a 32-bit ARM board (Debian armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and armhf libraries installed through multiarch
# (dpkg --add-architecture armhf): libgtest-dev:armhf, libmariadb3:armhf and, to run the
# programs under qemu-user, libstdc++6:armhf.
#
# libmariadb-dev cannot be installed for two architectures at once (it is not
# Multi-Arch), and the normal build needs the amd64 one. dev/stages/60-armhf.sh
# therefore unpacks libmariadb-dev:armhf into a folder of the build (COLLECTOR_ARMHF_SYSROOT),
# searched before the system; a machine that has libmariadb-dev:armhf installed needs no
# such folder.
#
# Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so that ctest and the
# test discovery work as in a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(COLLECTOR_ARMHF_SYSROOT "" CACHE PATH "Folder with unpacked armhf development packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES COLLECTOR_ARMHF_SYSROOT)

# The cross compiler's own tree, then the multiarch folders of the system
# (/usr/lib/arm-linux-gnueabihf through CMAKE_LIBRARY_ARCHITECTURE under "/").
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
if(COLLECTOR_ARMHF_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${COLLECTOR_ARMHF_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run with the multiarch armhf C and C++ libraries (libc6:armhf,
# libstdc++6:armhf). The cross compiler's own copies in /usr/arm-linux-gnueabihf
# (qemu-arm -L) are older, and with them qemu-user crashes in pthread_create.
find_program(COLLECTOR_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(COLLECTOR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${COLLECTOR_QEMU_ARM})
endif()
