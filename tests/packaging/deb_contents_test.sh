#!/bin/sh
# Builds the Debian package with packaging/build-deb.sh and inspects it
# without installing it: the files it must hold and nothing outside /usr,
# a package dependency for every shared library the tool links, a pkg-config
# file that points where the library is, a maintainer script that parses,
# and a tool that runs from the unpacked tree.
# Usage: deb_contents_test.sh SOURCE_DIR BUILD_DIR    (exit 77: no dpkg-shlibdeps)
set -eu
src=$1
build=$2
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-dev is not installed: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$("$src/packaging/build-deb.sh" "$build" 2>"$work/build.log") || { tail -40 "$work/build.log"; exit 1; }
echo "package: $deb"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for file in /usr/bin/updater \
    /usr/share/man/man1/updater.1.gz \
    /usr/share/bash-completion/completions/updater \
    /usr/lib/udev/rules.d/70-ferrovane.rules \
    "/usr/lib/$multiarch/libferrovane.a" \
    "/usr/lib/$multiarch/pkgconfig/ferrovane.pc" \
    /usr/include/ferrovane/aBuildVersion.h \
    /usr/include/ferrovane/aPacket.h; do
    grep -qx "$file" "$work/files" || fail "missing $file"
done
grep -v '^/usr/' "$work/files" | grep -vx '/' >"$work/outside" || true
[ ! -s "$work/outside" ] || fail "files outside /usr: $(tr '\n' ' ' <"$work/outside")"
! grep -q '^/usr/local/' "$work/files" || fail "files under /usr/local"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

# Every shared library the tool links comes from a package the .deb depends on.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
echo "depends: $(echo "$depends" | tr '\n' ' ')"
for soname in $(readelf -d "$work/root/usr/bin/updater" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so {print $NF; exit}')
    [ -n "$path" ] || { fail "$soname: not found on this machine"; continue; }
    owner=""
    for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | sed 's/:.*//') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { fail "$soname ($path): no package owns it"; continue; }
    echo "$soname: $owner"
    echo "$depends" | grep -qx "$owner" || fail "$soname comes from $owner, which is not in Depends"
done

# The pkg-config file names the installed prefix and the library's directory.
pc=$work/root/usr/lib/$multiarch/pkgconfig/ferrovane.pc
grep -qx 'prefix=/usr' "$pc" || fail "ferrovane.pc: $(grep '^prefix=' "$pc")"
[ "$(PKG_CONFIG_SYSROOT_DIR='' pkg-config --variable=libdir "$pc")" = "/usr/lib/$multiarch" ] ||
    fail "ferrovane.pc: libdir $(pkg-config --variable=libdir "$pc")"

[ -x "$work/control/postinst" ] && sh -n "$work/control/postinst" || fail "postinst missing or not a shell script"
gzip -t "$work/root/usr/share/man/man1/updater.1.gz" || fail "manual page is not gzip"
bash -n "$work/root/usr/share/bash-completion/completions/updater" || fail "completion does not parse"

# The packaged tool is a release build that runs: -h prints the usage and succeeds.
"$work/root/usr/bin/updater" -h >"$work/out" 2>"$work/err" || fail "updater -h exited $?"
grep -q '^Application Usage:' "$work/err" || fail "updater -h printed no usage"
if readelf -d "$work/root/usr/bin/updater" | grep -q 'libasan'; then
    fail "the packaged tool is a sanitizer build"
fi

[ "$failures" -eq 0 ] && echo "package checks passed"
[ "$failures" -eq 0 ]
