#!/usr/bin/env bash
# Instructions per call of every plug-in method, counted by callgrind (the same on any machine),
# and a check that no evaluation method contains a call or a loop.
#   bench/callgrind.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: callgrind.sh BUILD_DIR}
k=10000
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" --collect-atstart=yes \
    "$build/bin/method_calls" "$build/plugins" "$k" >/dev/null 2>&1

# One dump per method: its label and its total. The empty method's loop is the baseline, so
# what remains is the method's own instructions beyond a bare return.
for f in "$dir"/cg.out.*; do
    label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
    total=$(sed -n 's/^summary: //p;s/^totals: //p' "$f" | head -n 1)
    [ -n "$label" ] && printf '%s|%s\n' "$label" "$total"
done > "$dir/counts"
base=$(awk -F'|' '$1 == "empty" { print $2 }' "$dir/counts")
echo "| Plug-in method | instructions per call |"
echo "|---|---|"
awk -F'|' -v k="$k" -v base="$base" '$1 != "empty" {
    printf "| %s | %.1f |\n", $1, ($2 - base) / k }' "$dir/counts" | sort
echo
echo "The loop and the call through a pointer cost $(awk -v b="$base" -v k="$k" 'BEGIN { printf "%.1f", b / k }') instructions, not counted above."
echo

# Addresses compared as zero-padded hexadecimal text, which orders them like numbers.
status=0
for so in "$build"/plugins/*.so; do
    objdump -d --no-show-raw-insn -C "$so" | awk -v so="$(basename "$so")" '
        function pad(h) { while (length(h) < 16) h = "0" h; return h }
        /^[0-9a-f]+ <.*>:$/ {
            name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
            # The function'"'"'s own name, not the template arguments of another one.
            method = name ~ /(^|::)(residual(_[0-9]+)?|jacobian_values|jacobian_pattern|coefficients|empty_index_list|flag_true)\(/
            next
        }
        method && /^ *[0-9a-f]+:/ {
            addr = $1; sub(/:$/, "", addr)
            if ($2 ~ /^call/) { printf "%s: %s calls: %s\n", so, name, $0; bad = 1 }
            if ($2 ~ /^j/ && $3 ~ /^[0-9a-f]+$/ && pad($3) <= pad(addr)) {
                printf "%s: %s loops: %s\n", so, name, $0; bad = 1
            }
        }
        END { exit bad }' || status=1
done
if [ "$status" -eq 0 ]; then
    echo "No evaluation method of any plug-in contains a call or a loop."
fi
exit "$status"
