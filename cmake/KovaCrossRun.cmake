# SPDX-License-Identifier: MIT
# Paths of the programs that tests start themselves (the tool, the emulator,
# the HTTPS test server). In a native build that is the program; in a cross
# build it is a small script that runs the program under the emulator, since
# the kernel cannot start a foreign program without binfmt registration, which
# a container may refuse.

# kova_runnable_path(VARIABLE TARGET): sets VARIABLE to a path that starts
# TARGET, and VARIABLE_DIR to its directory.
function(kova_runnable_path variable target)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    set(${variable}_DIR "$<TARGET_FILE_DIR:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "A cross build with tests needs CMAKE_CROSSCOMPILING_EMULATOR")
  endif()
  # All wrappers share one directory, named as their programs, so that a script
  # given a directory of programs (the demo's --bin) gets the emulated ones.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  set(wrapper ${PROJECT_BINARY_DIR}/emulated/$<TARGET_FILE_NAME:${target}>)
  file(GENERATE OUTPUT ${wrapper}
       CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${variable} ${wrapper} PARENT_SCOPE)
  set(${variable}_DIR ${PROJECT_BINARY_DIR}/emulated PARENT_SCOPE)
endfunction()
