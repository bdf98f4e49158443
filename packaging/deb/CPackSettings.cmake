# The Debian package: `cpack -G DEB` in a build configured with the prefix
# /usr (packaging/build-deb.sh does both). One package holds the tool, its
# manual page, bash completion and udev rules, and the device-link library
# with its headers and pkg-config file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrovane-updater)
set(CPACK_PACKAGE_VENDOR Halcyrix)
set(CPACK_PACKAGE_CONTACT "Halcyrix Ferrovane support <support@halcyrix.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update and maintenance tool for Ferrovane modules")
set(CPACK_PACKAGE_DESCRIPTION [[
updater lists Ferrovane modules attached over USB or reachable on the
network, fetches firmware builds from the update server into a per-user
store, writes firmware into running modules and rebuilds modules whose
firmware no longer starts through their processor's boot ROM.
.
The package also holds udev rules that give the logged-in user access to
the modules, and the Ferrovane device-link library (static library,
headers and pkg-config file) for programs of one's own.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Building against the library needs libusb's headers (ferrovane.pc
# requires libusb-1.0); the tool alone does not.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, man-db, libusb-1.0-0-dev, libzmq3-dev, libczmq-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)

# Runtime dependencies: dpkg-shlibdeps reads them off the binary. Without it,
# the Debian 12 packages of the libraries the tool links.
find_program(FV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libcurl4, zlib1g, libusb-1.0-0, libhidapi-hidraw0, libhidapi-libusb0, libzmq5, libczmq4")
endif()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian package: configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's library and udev directories")
endif()

include(CPack)
