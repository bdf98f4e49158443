#!/bin/sh
# The Debian packages on a clean Debian 12: a throwaway root made with
# debootstrap (minbase) inside the build directory, where the packages are
# installed with `apt install ./PACKAGE.deb`, updater runs from the PATH,
# `man updater` shows the page, bash completes `updater -t T` to TCPIP,
# pkg-config finds the library, a program built against the installed
# library runs, and purging the packages removes every file they brought.
# The machine's own root is never touched, and nothing is kept outside the
# work directory. ./scripts/test runs it beside the test suite as root when
# debootstrap and the mirror can be reached.
#
# Usage: tests/packaging/deb-roundtrip.sh [OPTIONS] [PACKAGE.deb...]
#   Without packages they are built first (packaging/build-deb.sh).
#   --work DIR        where the root is made (default: a directory under
#                     ./build-deb); removed at the end
#   --wait FILE       make the root, then wait (at most 30 min) until FILE
#                     lists the packages, one path a line ("failed": give up)
#   --transcript FILE also write the output, without timings, to FILE as a
#                     Markdown page (docs/deb-roundtrip.md is made this way)
#   FV_DEBIAN_MIRROR chooses the mirror (default http://deb.debian.org/debian).
# Exit status: 0 passed, 1 failed, 77 not possible here (not root, no debootstrap).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${FV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work=""
wait_for=""
transcript=""
while [ $# -gt 0 ]; do
    case "$1" in
    --work) work=$2; shift 2 ;;
    --wait) wait_for=$2; shift 2 ;;
    --transcript) transcript=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "deb-roundtrip.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done

[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot): skipped"; exit 77; }
command -v debootstrap >/dev/null || { echo "needs debootstrap (apt-get install debootstrap): skipped"; exit 77; }

if [ -z "$wait_for" ] && [ $# -eq 0 ]; then
    # shellcheck disable=SC2046
    set -- $("$src/packaging/build-deb.sh")
fi
[ -n "$work" ] || work=$src/build-deb/roundtrip
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
log=$work/output.txt
started=$(date +%s)

cleanup()
{
    umount "$root/proc" 2>/dev/null || true
    # Never delete through a mount that is still there.
    if grep -q " $root/" /proc/mounts; then
        echo "left $root in place: something is still mounted in it" >&2
    else
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
cleanup

# Every line goes to the terminal and to the log; a step line carries the
# seconds since the start, which the transcript leaves out.
say() { printf '%s\n' "$*" | tee -a "$log"; }
step() { printf '\n==> %s   [%s s]\n' "$*" "$(($(date +%s) - started))" | tee -a "$log"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb LANG=C.UTF-8 "$@"; }
shown()
{
    if in_root "$@" >"$work/step.out" 2>&1; then status=0; else status=$?; fi
    tee -a "$log" <"$work/step.out"
    return $status
}
: >"$log"

step "debootstrap --variant=minbase bookworm"
mkdir -p "$root"
chmod 755 "$root" # it becomes "/": apt's and man-db's own users must get in
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
SOURCES
echo 'APT::Install-Recommends "false";' >"$root/etc/apt/apt.conf.d/90no-recommends"
in_root apt-get update -qq
say "a bookworm root with $(in_root dpkg-query -W -f='.\n' | wc -l) packages"

step "tools of the checks: man-db, bash-completion, pkg-config, g++"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq man-db bash-completion pkg-config g++' \
    >"$work/tools.log" 2>&1 || { tail -30 "$work/tools.log"; exit 1; }

if [ -n "$wait_for" ]; then
    step "waiting for the packages"
    waited=0
    until [ -s "$wait_for" ]; do
        [ $waited -lt 1800 ] || { say "no packages after 30 min"; exit 1; }
        sleep 2
        waited=$((waited + 2))
    done
    if grep -qx failed "$wait_for"; then
        say "the packages were not built"
        exit 1
    fi
    # shellcheck disable=SC2046
    set -- $(cat "$wait_for")
fi
[ $# -gt 0 ] || { say "no packages"; exit 1; }
names=""
for deb in "$@"; do
    [ -f "$deb" ] || { say "no package $deb"; exit 1; }
    cp "$deb" "$root/tmp/"
    names="$names ./$(basename "$deb")"
done
packages=$(for deb in "$@"; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')

step "apt install$names"
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$names" >"$work/install.log" 2>&1 ||
    { tail -30 "$work/install.log"; exit 1; }
for package in $packages; do
    shown dpkg-query -W -f='${Package} ${Version} ${Status}\n  Depends: ${Depends}\n' "$package"
done

step "updater -h from the PATH"
shown sh -c 'command -v updater'
shown sh -c 'updater -h 2>&1 | head -4'

step "man updater"
in_root sh -c 'MANWIDTH=80 man -P cat updater' >"$work/man.txt" 2>&1
head -6 "$work/man.txt" | tee -a "$log"
grep -q '^USB PERMISSIONS' "$work/man.txt"
grep -q '/usr/lib/udev/rules.d/70-ferrovane.rules' "$work/man.txt"

step "bash completion: updater -t T<TAB>"
completed=$(in_root bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader updater
    COMP_WORDS=(updater -t T); COMP_CWORD=2; COMP_LINE="updater -t T"; COMP_POINT=${#COMP_LINE}
    _updater updater T -t
    echo "${COMPREPLY[*]}"')
say "updater -t T -> $completed"
[ "$completed" = TCPIP ]

step "pkg-config ferrovane"
shown pkg-config --modversion ferrovane
shown pkg-config --cflags --libs ferrovane
in_root test -f /usr/lib/udev/rules.d/70-ferrovane.rules

step "a program built against the installed library"
cp "$src/tests/install/consumer.cpp" "$root/tmp/consumer.cpp"
shown sh -c 'cd /tmp && g++ -std=c++20 -o consumer consumer.cpp $(pkg-config --cflags --libs ferrovane) && ./consumer && echo "consumer: exit status $?"'

step "apt-get purge $packages"
for package in $packages; do
    in_root dpkg -L "$package"
done | sort -u >"$work/files"
# shellcheck disable=SC2086
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages" >"$work/purge.log" 2>&1 ||
    { tail -30 "$work/purge.log"; exit 1; }
left=""
while read -r file; do
    [ -d "$root$file" ] && continue # directories shared with other packages stay
    [ -e "$root$file" ] || [ -L "$root$file" ] && left="$left $file"
done <"$work/files"
[ -z "$left" ] || { say "left behind:$left"; exit 1; }
! in_root sh -c 'command -v updater' >/dev/null || { say "updater still on the PATH"; exit 1; }
for package in $packages; do
    ! in_root dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q installed ||
        { say "$package is still installed"; exit 1; }
done
say "removed cleanly: $(wc -l <"$work/files") paths checked, none left"

step "passed"
elapsed=$(($(date +%s) - started))
say "deb round trip: passed in $elapsed s"

if [ -n "$transcript" ]; then
    {
        echo "# The Debian packages on a fresh Debian 12"
        echo
        echo "Written by \`tests/packaging/deb-roundtrip.sh --transcript docs/deb-roundtrip.md\`"
        echo "(run as root; \`./scripts/test\` runs the same round trip when debootstrap and the"
        echo "Debian mirror can be reached). Do not edit by hand."
        echo
        echo '```'
        sed -e 's/   \[[0-9]* s\]$//' -e 's/ passed in [0-9]* s$/ passed/' "$log"
        echo '```'
    } >"$transcript"
    echo "transcript written to $transcript"
fi
