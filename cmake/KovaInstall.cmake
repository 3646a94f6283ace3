# SPDX-License-Identifier: MIT
# Installs what other builds consume: the CMake package and the pkg-config file.
include(CMakePackageConfigHelpers)

set(KOVA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KovaCloudService)

# find_package(KovaCloudService) gives KovaCloudService::kovacloudservice.
# Both files are relocatable: they find the installed tree from their own
# location, so the same build serves cmake --install --prefix and the packages.
install(EXPORT KovaCloudServiceTargets
  NAMESPACE KovaCloudService::
  DESTINATION ${KOVA_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KovaCloudServiceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KovaCloudServiceConfig.cmake
  INSTALL_DESTINATION ${KOVA_CMAKE_PACKAGE_DIR})
# The major number is the SONAME's: a program built for 1.x runs on any 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KovaCloudServiceConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/KovaCloudServiceConfig.cmake
    ${PROJECT_BINARY_DIR}/KovaCloudServiceConfigVersion.cmake
  DESTINATION ${KOVA_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# kovacloudservice.pc is written when it is installed rather than when the build
# is configured: pkg-config files hold absolute paths, and only at install time
# is the prefix known for certain (cmake --install --prefix, or the packaging
# prefix when a package build stages the files under DESTDIR).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KOVA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(KOVA_PC_DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(KOVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOVA_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KOVA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KOVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(KOVA_PC_STAGED ${PROJECT_BINARY_DIR}/pkgconfig/kovacloudservice.pc)
install(CODE "
  set(KOVA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KOVA_PC_LIBDIR [==[${KOVA_PC_LIBDIR}]==])
  set(KOVA_PC_INCLUDEDIR [==[${KOVA_PC_INCLUDEDIR}]==])
  set(KOVA_PC_DESCRIPTION [==[${PROJECT_DESCRIPTION}]==])
  set(KOVA_PC_VERSION [==[${PROJECT_VERSION}]==])
  configure_file([==[${CMAKE_CURRENT_LIST_DIR}/kovacloudservice.pc.in]==]
                 [==[${KOVA_PC_STAGED}]==] @ONLY)
  file(INSTALL DESTINATION \"${KOVA_PC_DESTINATION}\" TYPE FILE FILES [==[${KOVA_PC_STAGED}]==])
" COMPONENT development)
