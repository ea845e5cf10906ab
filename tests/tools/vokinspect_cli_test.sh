#!/bin/sh
# vokinspect from the outside: the exit status is the module's init status for the file, a
# refusal prints its reason, and unreadable files or bad usage exit 2 without a report.
# Usage: vokinspect_cli_test.sh VOKINSPECT SOURCE_DIR
set -u
tool=$1
src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$tool" > "$dir/out" 2> "$dir/err"
[ $? -eq 2 ] || fail "no argument: expected exit 2"
"$tool" --help > "$dir/out" 2> "$dir/err"
[ $? -eq 0 ] || fail "--help: expected exit 0"
grep -q "^usage: vokinspect" "$dir/out" || fail "--help: no usage on standard output"
"$tool" "$dir/missing.bin" > "$dir/out" 2> "$dir/err"
[ $? -eq 2 ] || fail "missing file: expected exit 2"
grep -q "^vokinspect: cannot open" "$dir/err" || fail "missing file: unclear error: $(cat "$dir/err")"

# Not a model: the dispatcher's status 6, and the report says why.
printf 'NOPE\020\000\000\000\020\000\000\000\000\000\000\000' > "$dir/nope.bin"
"$tool" "$dir/nope.bin" > "$dir/out" 2> "$dir/err"
rc=$?
[ "$rc" -eq 6 ] || fail "unknown magic: exit $rc, expected 6"
grep -q "^verdict: refused: unrecognised or malformed model (status 6)$" "$dir/out" || fail "unknown magic: $(cat "$dir/out")"

# A VOK5 header whose size field disagrees with the file: status 5.
printf '5KOV\000\000\000\000\100\000\000\000\000\000\000\000' > "$dir/short.bin"
"$tool" --json "$dir/short.bin" > "$dir/out" 2> "$dir/err"
rc=$?
[ "$rc" -eq 5 ] || fail "size mismatch: exit $rc, expected 5"
grep -q '"status": 5' "$dir/out" || fail "size mismatch: no status in the JSON: $(cat "$dir/out")"

demo="$src/data/demo/vok5_demo.bin"
if [ -f "$demo" ]; then
  "$tool" "$demo" > "$dir/out" 2> "$dir/err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "demo: exit $rc"
  grep -q "^verdict: accepted (status 0)$" "$dir/out" || fail "demo: no verdict line"
  # Cut the demo short: the header check fails and the report says which.
  head -c 1000 "$demo" > "$dir/cut.bin"
  "$tool" "$dir/cut.bin" > "$dir/out" 2> "$dir/err"
  rc=$?
  [ "$rc" -eq 5 ] || fail "cut demo: exit $rc, expected 5"
  grep -q "^  reason: the header's model size [0-9]* differs from the file's length 1000$" "$dir/out" || fail "cut demo: no reason: $(cat "$dir/out")"
fi
[ "$failures" -eq 0 ] || exit 1
echo "all passed"
