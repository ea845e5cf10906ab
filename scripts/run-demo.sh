#!/usr/bin/env bash
# The main job: installs what is missing (provision.sh), builds the module and its tools in build/, and runs
# vokrun on a model and an audio file (by default the bundled "computer" model and its sample;
# the hand-weighted demo model is data/demo/vok5_demo.bin).
#
#   scripts/run-demo.sh [MODEL.bin [AUDIO]] [vokrun options, e.g. --level 60 --log]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

model="$root/data/computer/computer.bin"
audio="$root/data/computer/sample.wav"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then model=$1; shift; fi
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then audio=$1; shift; fi

for f in "$model" "$audio"; do
  if [ ! -f "$f" ]; then
    case "$f" in
      "$root"/data/*) echo "run-demo: the bundled file ${f#"$root"/} is missing from this tree;" \
                           "give a model and audio: scripts/run-demo.sh MODEL.bin AUDIO" >&2 ;;
      *) echo "run-demo: no such file: $f" >&2 ;;
    esac
    exit 1
  fi
done

"$root/scripts/provision.sh" build
# build/ is the one build directory of the README, the tools and the training scripts. A tree
# configured there already keeps its settings (with the tests, say); a new one gets none.
build="${VOK_BUILD_DIR:-$root/build}"
mkdir -p "$build"
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-G Ninja -DVOK_BUILD_TESTS=OFF)
cmake -S "$root" -B "$build" "${fresh[@]}" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TOOLS=ON \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
# Everything configured: the library and every tool (vokrun, vokinspect, vokpack, vokfeed, ...).
cmake --build "$build" -j"$(nproc)" > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
exec "$build/tools/vokrun/vokrun" "$model" "$audio" "$@"
