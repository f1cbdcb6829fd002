#!/usr/bin/env bash
# wxTarvik --help (any argument the parser refuses): the usage text, once,
# and none of the toolkit's assertion messages; then the window opens as in
# an ordinary start, and is closed here.
set -u
app=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$app" --help >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 400); do
  grep -q "Unknown long option" "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
cat "$out"
status=0
[ "$(grep -c '^Usage: ' "$out")" -eq 1 ] || { echo "FAIL: the usage text is not there once"; status=1; }
grep -q -- "--RegServer" "$out" || { echo "FAIL: the switches are not listed"; status=1; }
if grep -qi "assert" "$out"; then echo "FAIL: a toolkit assertion was printed"; status=1; fi
exit $status
