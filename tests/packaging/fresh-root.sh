#!/bin/sh
# The README on a fresh machine: a minbase Debian 12 root made with
# debootstrap, a clone of this project in root's home (/root, mode 0700, where
# root clones by default), and inside it, as root, the README's two commands
# (`./scripts/run -D`, then `./scripts/test`) followed by the virtual-module
# examples of the README's "Trying the tool without hardware" exactly as
# written there. Nothing is installed on this machine; everything happens in
# the root, which is removed at the end (--keep leaves it).
#
# Slow and CPU heavy (a full build and the whole suite on a machine with no
# compiler cache): run it by hand, as root, on a committed tree.
#
# Usage: tests/packaging/fresh-root.sh [--work DIR] [--keep]
#   --work DIR   where the root is made (default ./build-fresh-root)
#   FV_DEBIAN_MIRROR chooses the mirror (default http://deb.debian.org/debian).
# Exit status: 0 passed, 1 failed, 77 not possible here (not root, no debootstrap or git).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work=$src/build-fresh-root
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --work) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: fresh-root.sh [--work DIR] [--keep]" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot): skipped"; exit 77; }
for tool in debootstrap git; do
    command -v "$tool" >/dev/null || { echo "needs $tool: skipped"; exit 77; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
started=$(date +%s)
step() { printf '\n==> %s   [%s s]\n' "$*" "$(($(date +%s) - started))"; }

unmount_all()
{
    # Deepest first; everything below the root, nothing else.
    grep -o -e " $root/[^ ]*" -e " $root " /proc/mounts | sed 's/^ //; s/ $//' | sort -r | while read -r mount; do
        umount -l "$mount" 2>/dev/null || true
    done
}
cleanup()
{
    unmount_all
    if [ "$keep" -eq 1 ]; then
        echo "root kept in $root"
    elif grep -q -e " $root/" -e " $root " /proc/mounts; then
        echo "left $root in place: something is still mounted in it" >&2
    else
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cleanup

step "debootstrap --variant=minbase bookworm ($mirror)"
mkdir -p "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What a booted machine has mounted: "/" itself (ip netns exec remounts it),
# proc, sysfs, devices, /run, /tmp.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
echo "$(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages; nothing else installed"

step "git clone into /root/ferrovane"
git clone -q "$src" "$root/root/ferrovane"
chmod 700 "$root/root"
echo "commit $(git -C "$root/root/ferrovane" log --oneline -1)"
ls -ld "$root/root" | awk '{print "/root is " $1}'

in_root()
{
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
        sh -c 'cd /root/ferrovane && exec "$@"' sh "$@"
}

step "./scripts/run -D"
in_root ./scripts/run -D

step "./scripts/test"
in_root ./scripts/test >"$work/test.log" 2>&1 || {
    grep -E -A3 'FAILED|\*\*\*Failed|deb round trip' "$work/test.log" | tail -40
    tail -25 "$work/test.log"
    echo "./scripts/test failed; its output is in $work/test.log"
    exit 1
}
grep -E '^(Installing:|[0-9]+% tests passed|Total Test time|deb round trip|lintian:)' "$work/test.log" || true
tail -3 "$work/test.log"

step "the README's virtual-module examples, as written"
sed -n '/^## Trying the tool without hardware/,/^## /p' "$src/README.md" |
    sed -n '/^```sh$/,/^```$/p' | grep -v -e '^```' -e '^#' -e '^$' >"$work/examples"
[ -s "$work/examples" ] || { echo "no examples found in the README"; exit 1; }
while read -r example; do
    printf '$ %s\n' "$example"
    in_root sh -c "$example" >"$work/example.out" 2>&1 </dev/null || {
        cat "$work/example.out"
        echo "failed: $example"
        exit 1
    }
    tail -4 "$work/example.out"
done <"$work/examples"

step "passed"
echo "fresh root: the README's commands passed in $(($(date +%s) - started)) s"
