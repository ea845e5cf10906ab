#!/usr/bin/env bash
# The main job: installs what is missing (provision.sh), builds the module and vokrun, and runs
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
build="${VOK_BUILD_DIR:-$root/build-release}"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_TOOLS=ON > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target vokrun > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
exec "$build/tools/vokrun/vokrun" "$model" "$audio" "$@"
