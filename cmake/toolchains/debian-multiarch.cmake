# SPDX-License-Identifier: MIT
# Shared part of the cross toolchain files: Debian's cross compilers for
# KOVA_TARGET_TRIPLET, the target's multiarch development packages
# (libcurl4-openssl-dev:ARCH and so on) and qemu-user to run what is built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KOVA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KOVA_TARGET_TRIPLET}-g++)
# The multiarch layout: libraries in /usr/lib/<triplet>, headers shared in
# /usr/include with the target's own in /usr/include/<triplet>. Naming the
# architecture is what makes find_library and find_package look there.
set(CMAKE_LIBRARY_ARCHITECTURE ${KOVA_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${KOVA_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config must see the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KOVA_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu-user with the target's multiarch runtime
# (libc6:ARCH and the rest, installed beside the build machine's) as the
# library root. The cross toolchain's own root, /usr/<triplet>, is not used:
# programs under it hang in fork(). KOVA_UNDER_EMULATION tells a test that it
# runs emulated, so that it can skip what the emulator cannot do.
find_program(KOVA_QEMU qemu-${KOVA_QEMU_MACHINE})
if(KOVA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVA_QEMU} -L / -E KOVA_UNDER_EMULATION=${KOVA_QEMU_MACHINE})
endif()
