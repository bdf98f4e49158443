#!/bin/sh
# Installs the device-link library into a temporary prefix, builds a small
# program against the installed copy through its pkg-config file, and runs it.
# Arguments: cmake, build directory, C++ compiler, compiler flags, source.
set -eu
cmake=$1
build=$2
cxx=$3
flags=$4
source=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$cmake" --install "$build" --prefix "$work/prefix" --component ferrovane >/dev/null
pc=$(find "$work/prefix" -name ferrovane.pc)
[ -n "$pc" ] || { echo "no ferrovane.pc installed" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
pkg-config --print-errors --exists ferrovane

# Nothing from the source tree: the program sees the installed headers only.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags -o "$work/consumer" "$source" $(pkg-config --cflags --libs ferrovane)
"$work/consumer"
