#!/usr/bin/env bash
# stimora-setup-check on made-up machines (its /dev and /proc in a scratch folder): each of its
# items is reported, with what to do when it is not ok, and the exit status says whether
# anything has to be fixed.
#   setup_check_test.sh SCRIPT
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# run ROOT: the report of the check on the machine under ROOT, its status in $status.
run() {
    status=0
    env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE STIMORA_SETUP_CHECK_ROOT="$1" "$check" >"$tmp/out" 2>&1 || status=$?
    out=$(cat "$tmp/out")
}
expect() {  # PATTERN: a line of the report
    grep -qE -- "$1" <<<"$out" || { echo "$out"; fail "no line matching: $1"; }
}

# A machine with its devices, the sound card held by a sound server, a compositor running.
busy=$tmp/busy
mkdir -p "$busy/dev/input" "$busy/dev/dri" "$busy/proc/asound/card0/pcm0p/sub0" "$busy/proc/4321" "$busy/proc/77"
touch "$busy/dev/input/event0" "$busy/dev/input/event1" "$busy/dev/dri/card0"
printf 'state: RUNNING\nowner_tid   : 4321\nowner_pid   : 4321\n' >"$busy/proc/asound/card0/pcm0p/sub0/status"
echo pipewire >"$busy/proc/4321/comm"
echo picom >"$busy/proc/77/comm"
run "$busy"
expect '^\[(ok  |FAIL)\] group: '
expect '^\[(ok  |FAIL)\] real-time priority: rtprio limit '
expect '^\[ok  \] input devices: all 2 evdev nodes are readable$'
expect '^\[ok  \] display: /dev/dri/card0 can be opened$'
expect '^\[FAIL\] sound: every ALSA playback device is in use: hw:0,0 \(process 4321, pipewire\)$'
expect '^       to do: stop the sound server'
expect '^\[warn\] compositor: picom is running'
[ "$status" -eq 1 ] || fail "status $status with the sound device in use"

# The same machine with the sound card free, a second card held, and no compositor.
free=$tmp/free
cp -a "$busy" "$free"
rm -r "$free/proc/77"
mkdir -p "$free/proc/asound/card1/pcm3p/sub0"
echo closed >"$free/proc/asound/card0/pcm0p/sub0/status"
cp "$busy/proc/asound/card0/pcm0p/sub0/status" "$free/proc/asound/card1/pcm3p/sub0/status"
run "$free"
expect '^\[ok  \] sound: hw:0,0 free$'
expect '^\[ok  \] compositor: none running$'

# A machine without devices: each missing one says what to do.
bare=$tmp/bare
mkdir -p "$bare/dev" "$bare/proc"
run "$bare"
expect '^\[warn\] input devices: no evdev node in /dev/input$'
expect '^\[FAIL\] display: no DRM node in /dev/dri$'
expect '^\[FAIL\] sound: no ALSA playback device$'
# Every line that is not ok is followed by what to do.
awk 'NR == want && !/^       to do: / { bad = 1 } /^\[(FAIL|warn)\]/ { want = NR + 1 } END { exit bad }' <<<"$out" ||
    { echo "$out"; fail "a line that is not ok without what to do"; }
[ "$status" -eq 1 ] || fail "status $status on a machine without a display"

# A Wayland session is composited.
status=0
WAYLAND_DISPLAY=wayland-0 STIMORA_SETUP_CHECK_ROOT="$free" "$check" >"$tmp/out" 2>&1 || status=$?
grep -q "^\[warn\] compositor: the Wayland session's compositor is running" "$tmp/out" || { cat "$tmp/out"; fail "Wayland"; }

# The machine itself: it runs to its end whatever it finds.
status=0
"$check" >"$tmp/out" 2>&1 || status=$?
[ "$status" -le 1 ] || { cat "$tmp/out"; fail "status $status on this machine"; }
grep -q '^\[.*\] compositor: ' "$tmp/out" || { cat "$tmp/out"; fail "the report on this machine stops early"; }
echo ok
