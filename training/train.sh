#!/usr/bin/env bash
# Reproduces the keyword model from nothing: data, features, training, calibration, packing and
# evaluation through the module itself.
#   training/train.sh   (environment: SEED, WORKERS, FEATURES=auto|lib|ref, SMOOTH, VOKRUN_LEVELS,
#                        CANDIDATES="dense tcn gru lstm", CAND_MINUTES,
#                        VOK_TRAIN_CACHE, VOK_TRAIN_OUT, VOK_BUILD_DIR)
# Everything generated goes to training/cache/ and training/out/ (both git-ignored), or to the
# directories named by VOK_TRAIN_CACHE and VOK_TRAIN_OUT.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$here"
# shellcheck source=../scripts/provision.sh
. "$root/scripts/provision.sh"
PY=/usr/bin/python3
SEED=${SEED:-7}
FEATURES=${FEATURES:-auto}
WORKERS=${WORKERS:-6}
OUT=${VOK_TRAIN_OUT:-$here/out}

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
cmake --build "$build" -j"$(nproc)" --target vok vokpack vokrun > "$build/build.log" 2>&1 ||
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

stage data $PY gen_data.py --seed "$SEED" --workers "$WORKERS"
stage frontend-check $PY vokfeat.py
stage features $PY features.py --backend "$FEATURES" --workers "$WORKERS"
stage train $PY train.py --seed "$SEED" --threads "$WORKERS"
stage calibrate $PY calibrate.py --smooth "${SMOOTH:-6}"
stage evaluate $PY evaluate.py --backend numpy
stage pack $PY pack.py --vokpack "$build/tools/vokpack/vokpack"
stage evaluate-module $PY evaluate.py --backend vokrun --vokrun "$build/tools/vokrun/vokrun" \
  --levels "${VOKRUN_LEVELS:-75}"
stage fresh-negatives $PY fresh_negatives.py --vokrun "$build/tools/vokrun/vokrun" --workers "$WORKERS"
if [ -n "${CANDIDATES:-}" ]; then
  # Candidate networks, each within a time budget, measured alike (out/cand_<arch>/eval.json).
  for arch in $CANDIDATES; do
    stage "cand-$arch" $PY cand.py train --arch "$arch" --minutes "${CAND_MINUTES:-40}" --threads "$WORKERS"
    stage "cand-eval-$arch" $PY cand.py eval --arch "$arch" --threads "$WORKERS"
  done
fi
echo "model: $OUT/computer.vok (description $OUT/model.json, weights $OUT/*.npy, $OUT/model.onnx);" \
  "evaluation: $OUT/eval_*.json, $OUT/fresh_negatives.json, $OUT/*.png"
