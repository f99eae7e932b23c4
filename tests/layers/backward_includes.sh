#!/usr/bin/env bash
# Each runner layer compiles against an include folder that holds only the core, the platform
# and the layers below it. For every pair of layers, a file of the lower one that includes a
# header of the upper one must fail to compile ("No such file"), and a header of its own
# layer or of the one below must compile.
#   backward_includes.sh COMPILER LAYERS_FOLDER SOURCE_FOLDER
set -euo pipefail
cxx=$1 layers=$2 src=$3
order=(base prep language output present input shell)
header_of() { (cd "$src/runner/$1" && ls *.h | head -n 1); }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
for ((i = 0; i < ${#order[@]}; i++)); do
    for ((k = 0; k < ${#order[@]}; k++)); do
        ((k < i - 1)) && continue  # a layer two or more below: seen through the one below
        low=${order[i]} other=${order[k]}
        h=$(header_of "$other")
        printf '#include "runner/%s/%s"\n' "$other" "$h" > "$tmp/t.cpp"
        if "$cxx" -std=c++20 -fsyntax-only -I "$layers/$low" "$tmp/t.cpp" 2> "$tmp/err"; then
            if ((k > i)); then echo "layer $low can include runner/$other/$h"; fail=1; fi
        else
            if ((k <= i)); then echo "layer $low cannot include runner/$other/$h:"; cat "$tmp/err"; fail=1;
            elif ! grep -q "No such file" "$tmp/err"; then echo "layer $low including runner/$other/$h failed otherwise:"; cat "$tmp/err"; fail=1; fi
        fi
    done
done
exit $fail
