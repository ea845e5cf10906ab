#!/usr/bin/env bash
# The VOK4 "computer" model (graph model: Feature -> InputNorm -> unit-score network -> HmmOP):
# espeak-ng speech with the synthesizer's own phoneme alignments, features as the module computes
# them, training, the decoder record from the alignments, level table, packing and the evaluation
# through vokrun.
#   training/vok4_train.sh   (environment: SEED, WORKERS (at most 4 here), STEPS, VOK_UNITS_CACHE,
#                             VOK_UNITS_OUT, VOK_BUILD_DIR)
# Generated files go to training/cache/units4/ and training/out/units4/ (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$here"
# shellcheck source=../scripts/provision.sh
. "$root/scripts/provision.sh"
PY=/usr/bin/python3
SEED=${SEED:-11}
WORKERS=${WORKERS:-4}
STEPS=${STEPS:-6000}
CACHE=${VOK_UNITS_CACHE:-$here/cache/units4}
OUT=${VOK_UNITS_OUT:-$here/out/units4}

# shellcheck disable=SC2086
vok_ensure_packages $VOK_BUILD_PACKAGES python3-torch python3-numpy python3-scipy espeak-ng libespeak-ng1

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

mkdir -p "$CACHE" "$OUT"
log=$OUT/timings.txt
: > "$log"
stage() {
  name=$1; shift
  t0=$(date +%s)
  echo "== $name: $*"
  "$@"
  echo "$name $(( $(date +%s) - t0 ))s" | tee -a "$log"
}
stage data $PY units/vok4_data.py --out "$CACHE" --seed "$SEED" --workers "$WORKERS"
stage model $PY units/vok4_train.py --cache "$CACHE" --out "$OUT" --seed "$SEED" --workers "$WORKERS" \
  --threads "$WORKERS" --steps "$STEPS" --lib "$build/libvok.so" --vokpack "$build/tools/vokpack/vokpack" \
  --vokrun "$build/tools/vokrun/vokrun"
stage ship $PY units/vok4_ship.py --cache "$CACHE" --out "$OUT" --vokrun "$build/tools/vokrun/vokrun" \
  --dest "$root/data/computer4"
echo "model: $OUT/computer4.bin (description $OUT/vok4.json); evaluation: $OUT/eval_vok4.json"
