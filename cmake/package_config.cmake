# What another build reads to use the installed library: the CMake package
# (find_package(ovixcapture) -> ovixcapture::ovixcapture) and the pkg-config
# file. Both name the prefix the files were installed to, so a tree installed
# with --prefix works as well as the .deb.
include(CMakePackageConfigHelpers)

set(OVIX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovixcapture)
install(EXPORT ovixcaptureTargets
  NAMESPACE ovixcapture::
  DESTINATION ${OVIX_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ovixcaptureConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/ovixcaptureConfig.cmake
  INSTALL_DESTINATION ${OVIX_CMAKE_PACKAGE_DIR})
# The SONAME carries the major version, so any version of the same major is
# a match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ovixcaptureConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/ovixcaptureConfig.cmake
    ${PROJECT_BINARY_DIR}/package/ovixcaptureConfigVersion.cmake
  DESTINATION ${OVIX_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

# pkg-config: the prefix is the one installed to, known only at install time
# (`cmake --install --prefix`, or /usr under DESTDIR when cpack packs), so the
# file is configured twice: the version and directories now, the prefix when
# installing.
set(OVIX_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
set(OVIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(OVIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
foreach(dir OVIX_PC_LIBDIR OVIX_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ovixcapture.pc.in ${PROJECT_BINARY_DIR}/package/ovixcapture.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/package/ovixcapture.pc.in\" \"${PROJECT_BINARY_DIR}/package/ovixcapture.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/package/ovixcapture.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
