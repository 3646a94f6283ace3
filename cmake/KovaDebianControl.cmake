# SPDX-License-Identifier: MIT
# Completes the control data of the packages CPack has made, which CPack
# cannot write itself: "Multi-Arch: same" for the library packages, so that
# the packages of several architectures install side by side; version floors
# that only the code knows, where dpkg-shlibdeps derives a lower one from the
# symbols alone; and no maintainer scripts that call ldconfig, since the
# packages' ldconfig trigger already does that. Runs as a CPack post-build script; CPACK_KOVA_*
# come from KovaPackaging.cmake.

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${name})
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/kova-control/${package})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb}: ${result}")
  endif()

  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(READ ${tree}/DEBIAN/control control)
  set(control "\n${control}")
  if(package IN_LIST CPACK_KOVA_MULTIARCH_SAME)
    string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control "${control}")
  endif()
  foreach(floor IN LISTS CPACK_KOVA_DEPENDS_FLOORS)
    string(REPLACE "=" ";" floor ${floor})
    list(GET floor 0 dependency)
    list(GET floor 1 minimum)
    string(REGEX MATCH "\nDepends: [^\n]*" depends "${control}")
    string(REGEX MATCH "[ ,]${dependency} \\(>= ([^)]*)\\)" found "${depends}")
    if(found)
      execute_process(COMMAND dpkg --compare-versions ${CMAKE_MATCH_1} lt ${minimum} RESULT_VARIABLE lower)
      if(lower EQUAL 0)
        string(REGEX REPLACE "([ ,]${dependency}) \\(>= [^)]*\\)" "\\1 (>= ${minimum})" depends_new "${depends}")
        string(REPLACE "${depends}" "${depends_new}" control "${control}")
      endif()
    endif()
  endforeach()
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${tree}/DEBIAN/control "${control}")

  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb}: ${result}")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
