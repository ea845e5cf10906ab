#!/bin/sh
# Reproduces the keyword model from nothing: data, features, training, calibration, evaluation.
#   training/train.sh   (environment: SEED, VOK_LIB, FEATURES=auto|lib|ref, WORKERS, SMOOTH, VOKRUN_LEVELS)
# Everything generated goes to training/cache/ and training/out/ (both git-ignored).
set -eu
cd "$(dirname "$0")"
PY=/usr/bin/python3
SEED=${SEED:-7}
FEATURES=${FEATURES:-auto}
WORKERS=${WORKERS:-8}

missing=""
for p in python3-torch python3-numpy python3-onnx python3-tqdm python3-matplotlib espeak-ng sox; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" = 0 ]; then apt-get install -y $missing; else sudo apt-get install -y $missing; fi
fi

mkdir -p out
log=out/timings.txt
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
# The module itself, when the tools are built (build/tools/...): pack, then the same evaluation.
if [ -x ../build/tools/vokpack/vokpack ]; then
  stage pack $PY pack.py
  if [ -x ../build/tools/vokrun/vokrun ]; then
    stage evaluate-module $PY evaluate.py --backend vokrun --levels "${VOKRUN_LEVELS:-75}"
  fi
fi
echo "model: out/model.json, out/*.npy, out/model.onnx (out/computer.vok when packed); evaluation: out/eval_*.json, out/*.png"
