#!/bin/sh
# The Debian package on a clean Debian 12: a throwaway root made with
# debootstrap (minbase), where the .deb is installed with `apt install
# ./PACKAGE.deb`, updater runs from the PATH, `man updater` shows the page,
# bash completes `updater -t T` to TCPIP, pkg-config finds the library, and
# `dpkg -r` removes every file the package brought. The machine's own root is
# never touched. Too slow for the test suite (several minutes, a Debian mirror
# needed): run it by hand as root.
#
# Usage: tests/packaging/deb-roundtrip.sh [PACKAGE.deb]
#   Without an argument the package is built first (packaging/build-deb.sh).
#   FV_DEBIAN_MIRROR chooses the mirror (default http://deb.debian.org/debian).
# Exit status: 0 passed, 1 failed, 77 not possible here (not root, no debootstrap).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FV_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot): skipped"; exit 77; }
command -v debootstrap >/dev/null || { echo "needs debootstrap (apt-get install debootstrap): skipped"; exit 77; }

if [ $# -ge 1 ]; then
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
    deb=$("$src/packaging/build-deb.sh")
fi
[ -f "$deb" ] || { echo "no package $deb"; exit 1; }

root=$(mktemp -d /var/tmp/fv-deb-root.XXXXXX)
chmod 755 "$root" # it becomes "/": apt's and man-db's own users must get in
cleanup()
{
    umount "$root/proc" 2>/dev/null || true
    # Never delete through a mount that is still there.
    if ! grep -q " $root/" /proc/mounts; then
        rm -rf --one-file-system "$root"
    else
        echo "left $root in place: something is still mounted in it" >&2
    fi
}
trap cleanup EXIT INT TERM

step() { printf '\n==> %s\n' "$*"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8 "$@"; }

step "debootstrap --variant=minbase bookworm ($mirror)"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
SOURCES
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root apt-get update -qq

step "apt install ./$name"
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt install -y ./$name" 2>&1 | grep -v '^WARNING: apt does not have a stable CLI'
in_root dpkg -s ferrovane-updater | grep -E '^(Status|Version|Depends):'

step "updater -h from the PATH"
in_root sh -c 'command -v updater'
in_root updater -h 2>&1 | head -5

step "man updater (with man-db)"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq man-db bash-completion pkg-config libusb-1.0-0-dev >/dev/null'
in_root sh -c 'MANWIDTH=80 man -P cat updater' >"$root/tmp/man.txt"
head -8 "$root/tmp/man.txt"
grep -q '^USB PERMISSIONS' "$root/tmp/man.txt"
grep -q '/usr/lib/udev/rules.d/70-ferrovane.rules' "$root/tmp/man.txt"

step "bash completion: updater -t T<TAB>"
completed=$(in_root bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader updater
    COMP_WORDS=(updater -t T); COMP_CWORD=2; COMP_LINE="updater -t T"; COMP_POINT=${#COMP_LINE}
    _updater updater T -t
    echo "${COMPREPLY[*]}"')
echo "updater -t T -> $completed"
[ "$completed" = TCPIP ]

step "pkg-config ferrovane"
in_root pkg-config --modversion ferrovane
in_root pkg-config --cflags --libs ferrovane
in_root test -f /usr/lib/udev/rules.d/70-ferrovane.rules

step "dpkg -r ferrovane-updater"
in_root dpkg -L ferrovane-updater >"$root/tmp/files"
in_root dpkg -r ferrovane-updater
left=""
while read -r file; do
    [ -d "$root$file" ] && continue # directories shared with other packages stay
    [ -e "$root$file" ] && left="$left $file"
done <"$root/tmp/files"
[ -z "$left" ] || { echo "left behind:$left"; exit 1; }
! in_root sh -c 'command -v updater' >/dev/null || { echo "updater still on the PATH"; exit 1; }
in_root dpkg -s ferrovane-updater 2>&1 | grep -E '^Status|not installed' || true
echo "removed cleanly: $(wc -l <"$root/tmp/files") paths checked"

step "passed"
