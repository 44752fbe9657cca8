# The Debian package, made by `cpack -G DEB` in the build directory.
#
# One package holds everything installed: the shared library with its SONAME
# link, the development files (namelink, header, CMake package, pkg-config
# file), the demo program and the examples. The SDK is handed over as one
# unit, like its archive on other systems; the install components (runtime,
# dev, demo, examples) still allow `cmake --install --component` for a split.
set(CPACK_PACKAGE_NAME ovixcapture)
set(CPACK_PACKAGE_VENDOR ovixcapture)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video and audio capture SDK with a flat C interface")
# Control file lines stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
ovixcapture captures video from V4L2 cameras and audio from ALSA
endpoints, renders, processes, plays and records them (MP4 with H.264
and AAC) through a graph of ports driven by 93 OVIX_* C functions.
Built-in virtual devices let every program run without hardware.
This package contains the shared library, its header, CMake package and
pkg-config file, the demo program ovixcapture_mfc_demo and the examples.]])
set(OVIX_PACKAGE_MAINTAINER "ovixcapture maintainers <maintainers@ovixcapture.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
# Install under DESTDIR with the real prefix, so the pkg-config file names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree, as a distribution's package
# keeps it out of the runtime package.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from what the library and programs link (dpkg-shlibdeps), and a
# shlibs file so that packages built against this one depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ovix_quickstart shows what ffprobe reads in its recording when ffprobe is there.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ffmpeg)

include(CPack)
