# SPDX-License-Identifier: MIT
# Hardening for every program and library of a developer's build, as Debian's
# dpkg-buildflags gives it with hardening=+all, and large-file offsets. A
# package build (KOVA_DISTRIBUTION_FLAGS) takes its hardening flags from
# dpkg-buildflags itself, through CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS.

# 64-bit file offsets on 32-bit targets too, so that no file operation fails
# on a large file. Not a hardening flag: every build needs it.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# Position-independent executables: CMAKE_POSITION_INDEPENDENT_CODE compiles
# for it, and this makes the link say so as well.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

if(KOVA_DISTRIBUTION_FLAGS)
  return()
endif()

# Read-only relocations, bound at load time, for every shared object and program.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Sanitizer and fuzzing builds keep their own instrumentation: a fortified
# function is a call the sanitizer's interceptor never sees, and the stack
# protector only duplicates AddressSanitizer's checks.
if(KOVA_SANITIZE STREQUAL "" AND NOT KOVA_BUILD_FUZZERS)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE only works with optimisation (and warns without it).
  # Level 3 also checks copies into blocks whose size is known only at run
  # time (gcc 12, glibc 2.34), which is most of the stand-ins' buffers.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
endif()
