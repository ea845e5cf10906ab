#!/usr/bin/env bash
# Reproduces the keyword model from nothing: data, features, training, calibration, packing and
# evaluation through the module itself.
#   training/train.sh [--keyword "hey robot"] [--quick]
#                       (environment: SEED, WORKERS, FEATURES=auto|lib|ref, SMOOTH, VOKRUN_LEVELS,
#                        CANDIDATES="dense tcn gru lstm", CAND_MINUTES,
#                        VOK_TRAIN_CACHE, VOK_TRAIN_OUT, VOK_BUILD_DIR)
# --keyword trains another phrase with the same recipe (its sound-alike negatives made from its own
# phonemes); --quick runs the whole pipeline on a small data set with short training, for trying
# it out (its figures are not those of a full run).
# Everything generated goes to training/cache/ and training/out/ (both git-ignored; another keyword
# in cache/<name>/ and out/<name>/, a quick run in cache/<name>_quick/ and out/<name>_quick/), or
# to the directories named by VOK_TRAIN_CACHE and VOK_TRAIN_OUT.
set -euo pipefail
keyword=computer
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --keyword) keyword=$2; shift 2 ;;
    --keyword=*) keyword=${1#--keyword=}; shift ;;
    --quick) quick=1; shift ;;
    -h|--help) sed -n 2,14p "$0"; exit 0 ;;
    *) echo "train.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
keyword=$(echo "$keyword" | tr '[:upper:]' '[:lower:]' | xargs)
[ -n "$keyword" ] || { echo "train.sh: --keyword needs a phrase" >&2; exit 2; }
name=$(printf '%s' "$keyword" | sed 's/[^a-z0-9]/_/g')
export VOK_KEYWORD=$keyword
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$here"
# shellcheck source=../scripts/provision.sh
. "$root/scripts/provision.sh"
PY=/usr/bin/python3
SEED=${SEED:-7}
FEATURES=${FEATURES:-auto}
WORKERS=${WORKERS:-4}
sub=
[ "$keyword" = computer ] || sub=/$name
data_args=() train_args=() eval_levels=0:100:1 fresh_hours=2
if [ "$quick" = 1 ]; then
  sub=/${name}_quick
  data_args=(--train-pos 1500 --train-neg 2000 --test-pos 250 --test-neg 300 --stream-minutes 20
             --fest-pos 100 --fest-neg 30)
  train_args=(--steps 1500 --mine-steps 1000)
  eval_levels=0:100:5
  fresh_hours=0.25
fi
export VOK_TRAIN_CACHE=${VOK_TRAIN_CACHE:-$here/cache$sub}
export VOK_TRAIN_OUT=${VOK_TRAIN_OUT:-$here/out$sub}
OUT=$VOK_TRAIN_OUT
model="$OUT/$name.vok"

# shellcheck disable=SC2086
vok_ensure_packages $VOK_BUILD_PACKAGES python3-torch python3-numpy python3-onnx python3-tqdm \
  python3-matplotlib espeak-ng sox flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts

# The module's library (the front end for the features) and the tools that pack and run the model.
# build/ is the one build directory of the README, the main job and the tools; one configured
# already keeps its settings.
build="${VOK_BUILD_DIR:-$root/build}"
mkdir -p "$build"
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-G Ninja -DVOK_BUILD_TESTS=OFF)
cmake -S "$root" -B "$build" "${fresh[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TOOLS=ON > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$WORKERS" --target vok vokpack vokrun > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
export VOK_LIB="$build/libvok.so"

mkdir -p "$OUT"
log=$OUT/timings.txt
: > "$log"
stage() {
  name=$1; shift
  t0=$(date +%s)
  echo "== $name: $*"
  "$@"
  echo "$name $(( $(date +%s) - t0 ))s" | tee -a "$log"
}

t_all=$(date +%s)
echo "keyword '$keyword'$( [ "$quick" = 1 ] && echo ' (quick)'): data in $VOK_TRAIN_CACHE, results in $OUT"
stage data $PY gen_data.py --seed "$SEED" --workers "$WORKERS" "${data_args[@]}"
stage frontend-check $PY vokfeat.py
stage features $PY features.py --backend "$FEATURES" --workers "$WORKERS"
stage train $PY train.py --seed "$SEED" --threads "$WORKERS" "${train_args[@]}"
stage calibrate $PY calibrate.py --smooth "${SMOOTH:-6}"
stage evaluate $PY evaluate.py --backend numpy --levels "$eval_levels"
stage pack $PY pack.py --vokpack "$build/tools/vokpack/vokpack" -o "$model"
stage evaluate-module $PY evaluate.py --backend vokrun --vokrun "$build/tools/vokrun/vokrun" \
  --levels "${VOKRUN_LEVELS:-75}" --packed "$model"
stage fresh-negatives $PY fresh_negatives.py --vokrun "$build/tools/vokrun/vokrun" --workers "$WORKERS" \
  --hours "$fresh_hours" --model "$model"
# Through the module again, broken down by synthesizer, voice, position, noise and channel, with
# festival's voices (never trained on) measured at the same levels: out/vokrun_<name>.json.
stage breakdown $PY vokrun_eval.py --model "$model" --vokrun "$build/tools/vokrun/vokrun" \
  --levels "${BREAKDOWN_LEVELS:-24,49,75}" --workers "$WORKERS" --name "$name"
if [ -n "${CANDIDATES:-}" ]; then
  # Candidate networks, each within a time budget, measured alike (out/cand_<arch>/eval.json).
  for arch in $CANDIDATES; do
    stage "cand-$arch" $PY cand.py train --arch "$arch" --minutes "${CAND_MINUTES:-40}" --threads "$WORKERS"
    stage "cand-eval-$arch" $PY cand.py eval --arch "$arch" --threads "$WORKERS"
  done
fi
echo "whole pipeline $(( $(date +%s) - t_all ))s" | tee -a "$log"
echo "model: $model (description $OUT/model.json, weights $OUT/*.npy, $OUT/model.onnx);" \
  "evaluation: $OUT/eval_*.json, $OUT/fresh_negatives.json, $OUT/*.png"
