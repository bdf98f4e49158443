#!/bin/sh
# Builds the Debian packages ferrovane-updater and libferrovane-dev with
# dpkg-buildpackage (debian/ in the source tree): a copy of the sources is
# built in BUILD_DIR/src, so the source tree stays as it is, and the packages
# land in BUILD_DIR. Only what the packages ship is built (the tool, the
# library, the manual page), with Debian's hardening flags.
# Prints the paths of the .deb files on standard output; the build's own
# output goes to standard error.
# Usage: packaging/build-deb.sh [BUILD_DIR]      (default: ./build-deb)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-deb}
mkdir -p "$build"
build=$(cd "$build" && pwd)

for tool in dpkg-buildpackage dh; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "build-deb.sh: $tool is missing; scripts/deps --test installs it" >&2; exit 1; }
done

# The sources without build trees, version control or earlier packages.
stage=$build/src
rm -rf "$stage"
mkdir -p "$stage"
(cd "$src" && tar -cf - --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude='./debian/tmp' \
    --exclude='./debian/.debhelper' --exclude='./debian/ferrovane-updater' --exclude='./debian/libferrovane-dev' \
    --exclude='./debian/files' --exclude='./debian/*.substvars' --exclude='./debian/*debhelper.log' .) |
    (cd "$stage" && tar -xf -)

rm -f "$build"/*.deb "$build"/*.buildinfo "$build"/*.changes
echo "Building the Debian packages in $build (a release build of the tool and the library)" >&2
# Two compile jobs and no debug-symbol package unless the caller says
# otherwise (DEB_BUILD_OPTIONS).
(cd "$stage" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-noautodbgsym parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-2}}" \
    dpkg-buildpackage -b -us -uc >&2)
rm -rf "$stage"
ls "$build"/*.deb
