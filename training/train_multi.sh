#!/usr/bin/env bash
# One model with several keywords, each with its own level: trains each phrase with train.sh (or
# reuses its model when it is there already), joins the networks (combine.py pack) and measures the
# joined model through the module per keyword (combine.py eval).
#   training/train_multi.sh [--quick] "hey robot" computer [...]     (2 to 8 phrases)
# Result: out/multi[_quick]/<name>_<name>....vok and eval_multi.json beside it. Environment as for
# train.sh (WORKERS, VOK_BUILD_DIR, ...); MULTI_LEVELS (default 24,49,75) for the measurement.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
quick=()
phrases=()
for a in "$@"; do
  case $a in
    --quick) quick=(--quick) ;;
    -h|--help) sed -n 2,7p "$0"; exit 0 ;;
    *) phrases+=("$a") ;;
  esac
done
[ "${#phrases[@]}" -ge 2 ] && [ "${#phrases[@]}" -le 8 ] ||
  { echo "train_multi.sh: give 2 to 8 keyword phrases" >&2; exit 2; }
suffix=${quick:+_quick}
models=() caches=() names=()
for p in "${phrases[@]}"; do
  kw=$(echo "$p" | tr '[:upper:]' '[:lower:]' | xargs)
  name=$(printf '%s' "$kw" | sed 's/[^a-z0-9]/_/g')
  if [ -z "$suffix" ] && [ "$kw" = computer ]; then sub=""; else sub=/$name$suffix; fi
  out=$here/out$sub
  if [ -f "$out/$name.vok" ] && [ -f "$out/model.json" ]; then
    echo "== $kw: reusing $out/$name.vok"
  else
    "$here/train.sh" --keyword "$kw" "${quick[@]}"
  fi
  models+=("$out/model.json")
  caches+=("$here/cache$sub")
  names+=("$name")
done
build="${VOK_BUILD_DIR:-$root/build}"
joined=$(IFS=_; echo "${names[*]}")
model=$here/out/multi$suffix/$joined.vok
cd "$here"
/usr/bin/python3 combine.py pack --models "${models[@]}" -o "$model" --vokpack "$build/tools/vokpack/vokpack"
/usr/bin/python3 combine.py eval --model "$model" --caches "${caches[@]}" --vokrun "$build/tools/vokrun/vokrun" \
  --levels "${MULTI_LEVELS:-24,49,75}" --workers "${WORKERS:-4}"
echo "model: $model; per-keyword figures: $(dirname "$model")/eval_multi.json"
