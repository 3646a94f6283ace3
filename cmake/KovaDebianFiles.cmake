# SPDX-License-Identifier: MIT
# Adds what Debian requires of every package to the files CPack has staged
# (the copyright file, the compressed changelog, lintian overrides) and
# compresses the manual pages, as Debian's own packaging helpers do.
# Runs as a CPack pre-build script; CPACK_KOVA_* come from KovaPackaging.cmake.

function(kova_gzip source destination)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${destination} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${result}")
  endif()
  file(CHMOD ${destination} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

foreach(entry IN LISTS CPACK_KOVA_PACKAGE_OF)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_KOVA_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()

  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_KOVA_DEBIAN_DIR}/copyright ${doc}/copyright)
  file(CHMOD ${doc}/copyright FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  kova_gzip(${CPACK_KOVA_DEBIAN_DIR}/changelog ${doc}/changelog.Debian.gz)

  # The overrides every package shares, then the package's own.
  file(READ ${CPACK_KOVA_DEBIAN_DIR}/lintian-overrides overrides)
  if(EXISTS ${CPACK_KOVA_DEBIAN_DIR}/${package}.lintian-overrides)
    file(READ ${CPACK_KOVA_DEBIAN_DIR}/${package}.lintian-overrides own)
    string(APPEND overrides "${own}")
  endif()
  file(WRITE ${root}/share/lintian/overrides/${package} "${overrides}")
  file(CHMOD ${root}/share/lintian/overrides/${package} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  file(GLOB_RECURSE pages LIST_DIRECTORIES false ${root}/share/man/*)
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK ${page})
      kova_gzip(${page} ${page}.gz)
      file(REMOVE ${page})
    endif()
  endforeach()
endforeach()
