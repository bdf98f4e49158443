#!/bin/bash
# Runs the updater completion function on prepared command lines, as bash
# does on TAB, and compares COMPREPLY with what it should offer. A fake home
# holds a firmware store, so -d, -b and -i complete from known contents.
# Usage: completion_test.sh COMPLETION_FILE PRINT_OPTION_TABLE
#   PRINT_OPTION_TABLE prints the tool's option texts.  (exit 77: no bash-completion)
set -u
completion=$1
option_table=$2
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed: skipped"; exit 77; }
# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
HOME=$work/home
store=$HOME/.halcyrix/updater
mkdir -p "$store/40F5849A" "$store/0001A2B3" "$store/notaserial" "$store/.hidden" "$work/alt/updater/D272031D"
touch "$store/1234ABCD" # a file, not a module directory
touch "$store/40F5849A/1200.bird" "$store/40F5849A/1300.bird" "$store/40F5849A/.settings" "$store/40F5849A/notes.txt"
mkdir -p "$work/fw/sub"
touch "$work/fw/image.bird"

passed=0
failed=0

# complete_words WORD...: the line's words as bash splits them (an '=' is a
# word of its own), the last one being completed. Prints the sorted replies.
complete_words()
{
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE=""
    local w
    for w in "$@"; do
        if [[ $w == = || $COMP_LINE == *= ]]; then
            COMP_LINE+=$w
        else
            COMP_LINE+="${COMP_LINE:+ }$w"
        fi
    done
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _updater updater "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect()
{
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: [$*] gave [$got], want [$want]"
    fi
}

# Options and option values.
expect "TCPIP" updater -t T
expect "RECOVER TCPIP USB" updater -D -t ""
expect "-OVERRIDE" updater -OV
expect "--help" updater --h
expect "115200" updater -s /dev/ttyS0 -o 11
# Serial numbers: the store's module directories only (not a file, a hidden
# or a non-hexadecimal name), from -i DIR when given, also after "-d=".
expect "0001A2B3 40F5849A" updater -G -d ""
expect "40F5849A" updater -B -d 4
expect "0001A2B3 40F5849A" updater -U -r ""
expect "D272031D" updater -i "$work/alt" -L -d ""
expect "D272031D" updater "-i=$work/alt" -L -d ""
expect "0001A2B3 40F5849A" updater -L -d = ""
# Build numbers stored for the -d module (case and 0x prefix as the tool takes them).
expect "1200 1300" updater -U -d 40f5849a -b ""
expect "1300" updater -U -d 0x40F5849A -b 13
expect "" updater -U -d 0BADF00D -b ""
# Files for -f, directories for -i, paths for -s.
expect "$work/fw/image.bird $work/fw/sub" updater -U -d 40F5849A -f "$work/fw/"
expect "$work/fw/sub" updater -i "$work/fw/"
expect "/dev/null" updater -N -s /dev/nul
# Serial ports offered for -s are character devices (or USB for the i.MX boot ROM).
ports=$(complete_words updater -N -s "")
bad=""
for port in $ports; do
    [[ $port == USB || -c $port ]] || bad+=" $port"
done
if [[ -z $bad && " $ports " == *" USB "* ]]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: -s offered [$ports]; not serial ports:$bad"
fi
# Options, not values, on an empty word after a complete option: every
# option of the tool's table except the reserved -Y (refused) and -Z.
all_options=$("$option_table" | grep -vx -e -Y -e -Z | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$all_options" ] || { echo "no options from $option_table"; exit 1; }
expect "$all_options" updater -D ""
expect "$all_options" updater -D -
expect "" updater -u ""
expect "" updater -u "h"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
