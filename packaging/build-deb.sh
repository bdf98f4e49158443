#!/bin/sh
# Builds the Debian package: a Release build with the prefix /usr (Debian's
# library and udev directories), then `cpack -G DEB`. Prints the path of the
# .deb on standard output; the build's own output goes to standard error.
# Usage: packaging/build-deb.sh [BUILD_DIR]      (default: ./build-deb)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DFV_BUILD_TESTS=OFF >&2
cmake --build "$build" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >&2)
ls "$build"/*.deb
