#!/usr/bin/env bash
# Installs the build with `cmake --install` into a scratch prefix, moves the tree elsewhere, and
# checks one part of what it holds:
#   install_test.sh BUILD VERSION tree     the files; the programs run from the moved tree, with
#                                          nothing of the build folder, and find their data
#   install_test.sh BUILD VERSION desktop  the desktop entries validate, the icons are there
#   install_test.sh BUILD VERSION man      the manual pages render, carry the version, and list
#                                          exactly the options that --help lists
set -euo pipefail
build=$1 version=$2 part=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/first" >/dev/null
mv "$tmp/first" "$tmp/moved"
P=$tmp/moved
mkdir "$tmp/work"
cd "$tmp/work"

IFS=. read -r major minor patch <<<"$version"
title=$(printf 'Stimora Vers. %s.%s.%02d' "$major" "$minor" "$patch")

case $part in
tree)
    for f in bin/stimora bin/tickwise bin/stimora-setup-check \
        share/stimora/examples/lexical_decision.rtf share/stimora/examples/lexical_decision.itm \
        share/stimora/help/stimorah.txt share/doc/stimora/README.md \
        share/man/man1/stimora.1.gz share/man/man1/tickwise.1.gz share/man/man1/stimora-setup-check.1.gz \
        share/applications/stimora.desktop share/applications/tickwise.desktop \
        lib/udev/rules.d/60-stimora.rules etc/security/limits.d/stimora.conf; do
        [ -f "$P/$f" ] || fail "$f is not installed"
    done
    for program in stimora tickwise; do
        dynamic=$(readelf -d "$P/bin/$program")
        if grep -qE 'RPATH|RUNPATH' <<<"$dynamic"; then fail "$program has a library path"; fi
    done
    if grep -rIl -- "$build" "$P"; then fail "installed text files name the build folder $build"; fi

    [ "$("$P/bin/stimora" --version)" = "$title" ] || fail "stimora --version is not \"$title\""
    help=$("$P/bin/stimora" --help)
    grep -qxF "Examples: $P/share/stimora/examples" <<<"$help" || fail "stimora --help does not name the examples: $help"
    grep -qxF "Help text: $P/share/stimora/help/stimorah.txt" <<<"$help" || fail "stimora --help does not name the help text"
    # From the build folder the program has no installed data and says nothing of it.
    help=$("$build/stimora" --help)
    if grep -q '^Examples:' <<<"$help"; then fail "the build's stimora names installed examples"; fi

    status=0
    "$P/bin/stimora" --check "$P/share/stimora/examples/lexical_decision.rtf" >check.out 2>check.err || status=$?
    [ "$status" -eq 0 ] || { cat check.out check.err; fail "stimora --check of the installed example: status $status"; }
    grep -q "^$title " diagnostics.txt || fail "the diagnostics header is not \"$title ...\""
    help=$("$P/bin/tickwise" --help)
    grep -q '^usage: tickwise' <<<"$help" || fail "tickwise --help"

    help_text=$P/share/stimora/help/stimorah.txt
    [ "$(head -n 1 "$help_text")" = "Stimora $version: running experiments" ] || fail "help text heading"
    grep -qx '## Checking an item file' "$help_text" || fail "the help text lacks the section on checking"
    grep -qx '## A dry run of an experiment' "$help_text" || fail "the help text lacks the dry run"
    if grep -q -- '<!-- help text' "$help_text"; then fail "the help text holds its markers"; fi
    ;;
desktop)
    for program in stimora tickwise; do
        entry=$P/share/applications/$program.desktop
        out=$(desktop-file-validate "$entry" 2>&1) || fail "$entry: $out"
        if grep -qE 'error|warning' <<<"$out"; then fail "$entry: $out"; fi
        grep -qx "Exec=$program" "$entry" || fail "$entry does not start $program"
        grep -qx "Icon=$program" "$entry" || fail "$entry does not name the icon $program"
        grep -q '<svg' "$P/share/icons/hicolor/scalable/apps/$program.svg" || fail "$program.svg"
        for size in 48 256; do
            png=$P/share/icons/hicolor/${size}x${size}/apps/$program.png
            file "$png" | grep -q "PNG image data, $size x $size" || fail "$png: $(file "$png")"
        done
    done
    ;;
man)
    for page in stimora tickwise stimora-setup-check; do
        file=$P/share/man/man1/$page.1.gz
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" >"$page.txt" 2>"$page.err" || fail "man -l $file"
        [ ! -s "$page.err" ] || { cat "$page.err"; fail "man -l $file warns"; }
        for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS'; do
            grep -qx "$section" "$page.txt" || fail "$page(1) has no $section"
        done
        grep -qE "^(stimora|tickwise) $version " "$page.txt" || fail "$page(1) does not carry version $version"
    done
    for page in stimora tickwise; do
        grep -qx 'OPTIONS' "$page.txt" || fail "$page(1) has no OPTIONS"
        grep -qx 'FILES' "$page.txt" || fail "$page(1) has no FILES"
    done
    grep -qF "$title" stimora.txt || fail "stimora(1) does not give the --version text $title"

    # Options: a dash word that follows a blank, a bracket, a bar, a parenthesis, a comma or a
    # quote, in the --help text and in the page's source.
    options_of_help() { grep -oE '(^|[][ |(,"])--?[a-z][a-z-]*' | sed -E 's/^[][ |(,"]//' | sort -u; }
    options_of_page() {
        zcat "$1" | grep -v '^\.\\"' | grep -oE '(^|[][ |(,"])(\\-)+[a-z]([a-z]|\\-)*' |
            sed -E 's/^[][ |(,"]//; s/\\-/-/g' | sort -u
    }
    for program in stimora tickwise; do
        "$P/bin/$program" --help | options_of_help >"$program.help-options"
        options_of_page "$P/share/man/man1/$program.1.gz" >"$program.page-options"
        diff "$program.help-options" "$program.page-options" >"$program.diff" ||
            { echo "< only in --help, > only in $program(1)"; cat "$program.diff"; fail "$program(1) and --help list other options"; }
        [ -s "$program.help-options" ] || fail "no options found in $program --help"
    done
    ;;
*) fail "unknown part $part" ;;
esac
echo "ok: $part"
