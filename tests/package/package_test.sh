#!/usr/bin/env bash
# The Debian package of the build (scripts/package --from): its name and fields, dependencies
# that cover every library the programs link, its files; the programs run from the unpacked
# package (dpkg -x); and, run as root, a real dpkg -i, the installed programs, dpkg -r and
# dpkg -P leaving nothing behind.
#   package_test.sh BUILD VERSION SOURCE
set -euo pipefail
build=$1 version=$2 src=$3
tmp=$(mktemp -d)
installed_here=0
cleanup() {
    if [ "$installed_here" = 1 ]; then dpkg -P stimora >/dev/null 2>&1 || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$src/scripts/package" --from "$build" --out "$tmp/out")
[ "$(basename "$deb")" = "stimora_${version}_amd64.deb" ] || fail "package file $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = stimora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(field Installed-Size) kB"
echo "Depends: $(field Depends)"

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/security/limits.d/stimora.conf ] || fail "conffiles"
dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' >"$tmp/entries"
grep -v '/$' "$tmp/entries" >"$tmp/files"
for f in /usr/bin/stimora /usr/bin/tickwise /usr/bin/stimora-setup-check /usr/share/man/man1/stimora.1.gz \
    /usr/share/man/man1/tickwise.1.gz /usr/share/applications/stimora.desktop /usr/share/doc/stimora/README.md \
    /usr/share/stimora/examples/lexical_decision.rtf /usr/share/stimora/help/stimorah.txt \
    /usr/lib/udev/rules.d/60-stimora.rules /etc/security/limits.d/stimora.conf; do
    grep -qx "$f" "$tmp/files" || fail "the package lacks $f"
done
if grep -v -e '^/usr/' -e '^/etc/' -e '^/$' "$tmp/entries"; then fail "files outside /usr and /etc"; fi

# Each library a program links comes from a package the package depends on.
dpkg -x "$deb" "$tmp/root"
depends=$(field Depends | tr ',' '\n' | sed -E 's/^ *//; s/ .*//')
for program in stimora tickwise; do
    for soname in $(readelf -d "$tmp/root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        # (awk reads all of its input: a reader that stops early would fail the pipe.)
        path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ && !found {print $NF; found = 1}')
        [ -n "$path" ] || fail "$program links $soname, which is not installed"
        owners=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null) || owners=$(dpkg -S "$path") ||
            fail "no package holds $path"
        owner=${owners%%:*}
        grep -qx "$owner" <<<"$depends" || fail "$program links $soname of $owner, which Depends lacks"
    done
done

IFS=. read -r major minor patch <<<"$version"
title=$(printf 'Stimora Vers. %s.%s.%02d' "$major" "$minor" "$patch")
mkdir "$tmp/work"
cd "$tmp/work"

# run PREFIX: the programs of a tree with that prefix, from a folder of their own.
run_programs() {
    local P=$1
    [ "$("$P/bin/stimora" --version)" = "$title" ] || fail "$P/bin/stimora --version"
    local status=0
    "$P/bin/stimora" --check "$P/share/stimora/examples/lexical_decision.rtf" >check.out 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat check.out; fail "$P/bin/stimora --check of the installed example: status $status"; }
    local help
    help=$("$P/bin/stimora" --help)
    grep -qxF "Examples: $P/share/stimora/examples" <<<"$help" || fail "$P/bin/stimora --help"
    help=$("$P/bin/tickwise" --help)
    grep -q '^usage: tickwise' <<<"$help" || fail "$P/bin/tickwise --help"
}
run_programs "$tmp/root/usr"
echo "ok: the programs of the unpacked package (dpkg -x) run"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: dpkg -i and dpkg -r were not run"
    exit 0
fi
if dpkg-query -W -f='${Status}' stimora 2>/dev/null | grep -q ' installed$'; then
    echo "stimora is installed on this machine: dpkg -i and dpkg -r were not run, to leave it as it is"
    exit 0
fi

# Suites of other builds on this machine may install it too: one at a time.
exec 9>/run/lock/stimora-package-test.lock
flock -w 600 9 || fail "the package test lock"
# dpkg_retry ARGS: dpkg, again while another program holds the package database.
dpkg_retry() {
    local i
    for i in $(seq 60); do
        if dpkg "$@" >"$tmp/dpkg.log" 2>&1; then return 0; fi
        grep -q 'lock' "$tmp/dpkg.log" || { cat "$tmp/dpkg.log"; return 1; }
        sleep 2
    done
    cat "$tmp/dpkg.log"
    return 1
}
# The folders the package brings that were not there before: dpkg -P removes them again.
new_folders=()
while read -r d; do
    d=${d%/}
    [ -n "$d" ] && [ ! -e "$d" ] && new_folders+=("$d")
done < <(grep '/$' "$tmp/entries")

installed_here=1
dpkg_retry -i "$deb" || fail "dpkg -i"
[ "$(command -v stimora)" = /usr/bin/stimora ] || fail "stimora is not /usr/bin/stimora"
run_programs /usr
[ "$(man -w stimora)" = /usr/share/man/man1/stimora.1.gz ] || fail "man -w stimora"
[ "$(man -w tickwise)" = /usr/share/man/man1/tickwise.1.gz ] || fail "man -w tickwise"
getent group stimora >/dev/null || fail "dpkg -i made no stimora group"
status=0
stimora-setup-check >setup.out 2>&1 || status=$?
[ "$status" -le 1 ] && grep -q '\] group: ' setup.out || { cat setup.out; fail "stimora-setup-check: status $status"; }
echo "ok: dpkg -i; the installed programs run"

dpkg_retry -r stimora || fail "dpkg -r"
while read -r f; do
    if [ "$f" = /etc/security/limits.d/stimora.conf ]; then
        [ -e "$f" ] || fail "dpkg -r removed the conffile $f"
    elif [ -e "$f" ]; then
        fail "dpkg -r left $f"
    fi
done <"$tmp/files"
dpkg_retry -P stimora || fail "dpkg -P"
installed_here=0
while read -r f; do [ ! -e "$f" ] || fail "dpkg -P left $f"; done <"$tmp/files"
for d in "${new_folders[@]}"; do [ ! -e "$d" ] || fail "dpkg -P left the folder $d"; done
if dpkg-query -W -f='${Status}' stimora 2>/dev/null | grep -q 'installed\|config-files'; then fail "dpkg still knows stimora"; fi
echo "ok: dpkg -r removed every file but the conffile, dpkg -P that too"
