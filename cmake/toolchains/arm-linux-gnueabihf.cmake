# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM with hardware floating point (Debian architecture armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KOVA_TARGET_TRIPLET arm-linux-gnueabihf)
set(KOVA_QEMU_MACHINE arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
