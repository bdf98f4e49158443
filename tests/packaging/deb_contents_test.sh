#!/bin/sh
# Builds the Debian packages with packaging/build-deb.sh and inspects them
# without installing them: the files each must hold and nothing outside
# /usr, a package dependency for every shared library the tool links, a
# development package that depends on what its pkg-config file requires, the
# version, copyright and changelog, Debian's hardening in the tool, a tool
# that runs from the unpacked tree, and lintian: no error, no warning, and
# no information tag but the ones listed below.
# When READY_FILE is given, the package paths (or "failed") are written to it
# for the round trip that ./scripts/test runs beside the suite.
# Usage: deb_contents_test.sh SOURCE_DIR BUILD_DIR VERSION [READY_FILE]
#        (exit 77: the Debian build tools are not installed)
set -eu
src=$1
build=$2
version=$3
ready=${4:-}
for tool in dpkg-buildpackage dh dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$build"
[ -z "$ready" ] || rm -f "$ready"
if ! debs=$("$src/packaging/build-deb.sh" "$build" 2>"$work/build.log"); then
    tail -40 "$work/build.log"
    [ -z "$ready" ] || echo failed >"$ready"
    exit 1
fi
# The compiler and the Debian tools have nothing to warn about.
if grep -n 'warning: ' "$work/build.log" >"$work/warnings"; then
    fail "the package build warns: $(head -5 "$work/warnings")"
fi
echo "packages: $(echo "$debs" | tr '\n' ' ')"
if [ -n "$ready" ]; then
    echo "$debs" >"$ready.tmp" && mv "$ready.tmp" "$ready"
fi
tool=$(echo "$debs" | grep '/ferrovane-updater_[^/]*\.deb$') || { fail "no ferrovane-updater package"; exit 1; }
dev=$(echo "$debs" | grep '/libferrovane-dev_[^/]*\.deb$') || { fail "no libferrovane-dev package"; exit 1; }
[ "$(echo "$debs" | wc -l)" -eq 2 ] || fail "more packages than the two: $debs"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# contains PACKAGE FILE...: each file is in the package.
contains()
{
    deb=$1
    shift
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
    for file in "$@"; do
        grep -qx "$file" "$work/files" || fail "$(basename "$deb"): missing $file"
    done
    grep -v '^/usr/' "$work/files" | grep -vx '/' >"$work/outside" || true
    [ ! -s "$work/outside" ] || fail "$(basename "$deb"): files outside /usr: $(tr '\n' ' ' <"$work/outside")"
}
contains "$tool" /usr/bin/updater \
    /usr/share/man/man1/updater.1.gz \
    /usr/share/bash-completion/completions/updater \
    /usr/lib/udev/rules.d/70-ferrovane.rules \
    /usr/share/doc/ferrovane-updater/copyright \
    /usr/share/doc/ferrovane-updater/changelog.Debian.gz
! grep -q -e '\.a$' -e '\.pc$' -e '^/usr/include/' "$work/files" || fail "the tool's package holds library files"
contains "$dev" "/usr/lib/$multiarch/libferrovane.a" \
    "/usr/lib/$multiarch/pkgconfig/ferrovane.pc" \
    /usr/include/ferrovane/aBuildVersion.h \
    /usr/include/ferrovane/aPacket.h \
    /usr/share/doc/libferrovane-dev/copyright \
    /usr/share/doc/libferrovane-dev/changelog.Debian.gz
! grep -q '^/usr/bin/' "$work/files" || fail "the library's package holds programs"

for deb in $debs; do
    v=$(dpkg-deb -f "$deb" Version)
    [ "${v%-*}" = "$version" ] || fail "$(basename "$deb"): version $v, the project is $version"
done

dpkg-deb -x "$tool" "$work/root"
dpkg-deb -x "$dev" "$work/root"
dpkg-deb -e "$tool" "$work/control"

# names FIELD DEB: the package names of a relationship field, one a line.
names() { dpkg-deb -f "$2" "$1" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | grep -v '^$' || true; }

# Every shared library the tool links comes from a package the tool depends on.
depends=$(names Depends "$tool")
echo "ferrovane-updater depends: $(echo "$depends" | tr '\n' ' ')"
for soname in $(readelf -d "$work/root/usr/bin/updater" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so {print $NF; exit}')
    [ -n "$path" ] || { fail "$soname: not found on this machine"; continue; }
    owner=""
    for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | sed 's/:.*//') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || { fail "$soname ($path): no package owns it"; continue; }
    echo "$depends" | grep -qx "$owner" ||
        fail "$soname comes from $owner, which is not in Depends"
done

# The pkg-config file names the installed prefix and the library's directory,
# and every package it requires comes from a package the -dev package depends on.
pc=$work/root/usr/lib/$multiarch/pkgconfig/ferrovane.pc
grep -qx 'prefix=/usr' "$pc" || fail "ferrovane.pc: $(grep '^prefix=' "$pc")"
[ "$(pkg-config --variable=libdir "$pc")" = "/usr/lib/$multiarch" ] ||
    fail "ferrovane.pc: libdir $(pkg-config --variable=libdir "$pc")"
dev_depends=$(names Depends "$dev")
echo "libferrovane-dev depends: $(echo "$dev_depends" | tr '\n' ' ')"
for module in $(sed -n 's/^Requires\(\.private\)\{0,1\}: *//p' "$pc" | tr ',' ' '); do
    file=$(pkg-config --variable=pcfiledir "$module")/$module.pc
    owner=$(dpkg -S "$file" 2>/dev/null | head -1 | sed 's/:.*//')
    [ -n "$owner" ] || { fail "ferrovane.pc requires $module, whose $file no package owns"; continue; }
    echo "$module.pc: $owner"
    echo "$dev_depends" | grep -qx "$owner" || fail "ferrovane.pc requires $module ($owner), not in Depends"
done

[ -x "$work/control/postinst" ] && sh -n "$work/control/postinst" || fail "postinst missing or not a shell script"
gzip -t "$work/root/usr/share/man/man1/updater.1.gz" || fail "manual page is not gzip"
bash -n "$work/root/usr/share/bash-completion/completions/updater" || fail "completion does not parse"
head -1 "$work/root/usr/share/doc/ferrovane-updater/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not machine-readable"
zcat "$work/root/usr/share/doc/ferrovane-updater/changelog.Debian.gz" | head -1 | grep -q "^ferrovane-updater ($version-" ||
    fail "changelog.Debian.gz does not begin with this version"

# Debian's hardening: PIE, full relro (relro and bindnow), stack protector,
# fortified functions; no sanitizer.
binary=$work/root/usr/bin/updater
readelf -h "$binary" | grep -q 'Type:.*DYN' || fail "updater is not PIE"
readelf -l "$binary" | grep -q 'GNU_RELRO' || fail "updater has no relro segment"
readelf -d "$binary" | grep -q -e 'BIND_NOW' -e 'FLAGS_1.*NOW' || fail "updater is not linked with bindnow"
readelf --dyn-syms -W "$binary" >"$work/symbols"
grep -q '__stack_chk_fail' "$work/symbols" || fail "updater has no stack protector"
grep -q '__[a-z]*_chk@' "$work/symbols" || fail "updater calls no fortified function"
! readelf -d "$binary" | grep -q 'libasan' || fail "the packaged tool is a sanitizer build"

# The packaged tool is a release build that runs: -h prints the usage and succeeds.
"$binary" -h >"$work/out" 2>"$work/err" || fail "updater -h exited $?"
grep -q '^Application Usage:' "$work/err" || fail "updater -h printed no usage"

# lintian: no error, no warning. The information tags left:
#   spelling-error-in-binary: the tool's own fixed texts ("Attemps to use
#     UEIBytes ...", "Attibutes: ...", "Writting Block", "occured",
#     "transfering"), kept word for word for the scripts and logs that match them.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning --display-info --pedantic $debs >"$work/lintian" 2>&1 || {
        cat "$work/lintian"
        fail "lintian found errors or warnings"
    }
    grep -v -e '^N: ' -e 'running with root privileges is not recommended' "$work/lintian" >"$work/tags" || true
    grep -v -e ': spelling-error-in-binary ' "$work/tags" >"$work/unexpected" || true
    [ ! -s "$work/unexpected" ] || fail "lintian tags not on the list: $(cat "$work/unexpected")"
    echo "lintian: $(grep -c '^E: ' "$work/tags") errors, $(grep -c '^W: ' "$work/tags") warnings, $(grep -c '^I: ' "$work/tags") information tags ($(sed -n 's/^I: [^:]*: \([^ ]*\).*/\1/p' "$work/tags" | sort | uniq -c | sed 's/^ *//' | tr '\n' ',' | sed 's/,$//'))"
else
    echo "lintian is not installed: not checked"
fi

[ "$failures" -eq 0 ] && echo "package checks passed"
[ "$failures" -eq 0 ]
