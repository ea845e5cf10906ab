#!/bin/sh
# vokrun from the outside: unreadable audio is refused with one clear line and a non-zero
# exit (never a crash), and a stereo 8 kHz file is read with a notice for each conversion.
# Usage: vokrun_test.sh VOKRUN SOURCE_DIR
set -u
vokrun=$1
src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A model the module refuses (unknown magic); every case below stops before or at init.
printf 'NOPE\020\000\000\000\000\000\000\000\000\000\000\000' > "$dir/bad.bin"

# 1. Files that are not audio: one "cannot read ... as audio" line, exit 1.
printf 'this is not audio\n' > "$dir/text.wav"
: > "$dir/empty.wav"
printf 'RIFF\044\000\000\000WAVEfmt ' > "$dir/truncated.wav"
for f in text.wav empty.wav truncated.wav missing.wav; do
  "$vokrun" "$dir/bad.bin" "$dir/$f" > "$dir/out" 2> "$dir/err"
  rc=$?
  [ "$rc" -eq 1 ] || fail "$f: exit status $rc, expected 1"
  [ "$(wc -l < "$dir/err")" -eq 1 ] || fail "$f: expected one line on stderr, got: $(cat "$dir/err")"
  grep -q "^vokrun: cannot read .*$f as audio: ." "$dir/err" || fail "$f: unclear error: $(cat "$dir/err")"
done

# 2. A stereo 8 kHz file: both notices, then the refused model reported with its status.
if ! command -v sox > /dev/null; then
  echo "sox is not installed: skipping the stereo 8 kHz case"
  [ "$failures" -eq 0 ] && exit 77
  exit 1
fi
sox -n -r 8000 -c 2 -b 16 "$dir/stereo8k.wav" synth 0.5 sine 440 sine 660
"$vokrun" "$dir/bad.bin" "$dir/stereo8k.wav" > "$dir/out" 2> "$dir/err"
rc=$?
[ "$rc" -eq 1 ] || fail "stereo8k: exit status $rc, expected 1"
grep -q "^vokrun: mixing 2 channels down to mono$" "$dir/err" || fail "stereo8k: no mix-down notice"
grep -q "^vokrun: converting 8000 Hz to 16000 Hz$" "$dir/err" || fail "stereo8k: no rate notice"
grep -q "^vokrun: the module refused the model .*bad.bin (init status 1, dispatcher status 6: .*); run with --log to see why$" \
  "$dir/err" || fail "stereo8k: unclear init refusal: $(cat "$dir/err")"
# With --log the module's own lines appear instead.
"$vokrun" --log "$dir/bad.bin" "$dir/stereo8k.wav" > "$dir/out" 2> "$dir/err"
grep -q "vok_stage2_init FAILED 6" "$dir/err" || fail "--log: module log not shown: $(cat "$dir/err")"

# 3. The bundled models on their samples: the hand-weighted demos (VOK5 and LYR3) fire on each
# of the three words; the trained "computer" model finds the one keyword after a sentence of close words.
bundled() {  # MODEL AUDIO DETECTIONS
  "$vokrun" "$src/$1" "$src/$2" > "$dir/out" 2> "$dir/err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$1: exit status $rc: $(cat "$dir/err")"
  grep -q "s of audio, $3 detections\?, real-time factor" "$dir/out" || fail "$1: expected $3 detections: $(cat "$dir/out")"
}
bundled data/demo/vok5_demo.bin data/demo/sample.wav 3
bundled data/demo/lyr3_demo.bin data/demo/sample.wav 3
bundled data/demo/vok4_demo.bin data/demo/sample.wav 3
bundled data/computer/computer.bin data/computer/sample.wav 1

cat "$dir/err"
[ "$failures" -eq 0 ] && echo "vokrun_test: all cases passed"
[ "$failures" -eq 0 ]
