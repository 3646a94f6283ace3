# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (Debian architecture arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KOVA_TARGET_TRIPLET aarch64-linux-gnu)
set(KOVA_QEMU_MACHINE aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
