#!/usr/bin/env bash
# Builds and runs every test: installs the Debian packages that are missing (provision.sh), then
#   host     the test suite with the tools, plus the benchmarks (compiled, not run)
#   asan     the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   aarch64  a cross build for 64-bit ARM whose tests run under qemu-aarch64
#   fuzz     each fuzz/*_fuzz.cc target built with clang and run for a bounded time
# and fails if any stage fails. Each stage prints its ctest summary; a table ends the run.
#
#   scripts/test.sh [STAGE...]      (default: all four)
# Environment: VOK_JOBS (default: nproc), VOK_FUZZ_SECONDS (default 120, split across the
# fuzz targets), VOK_CI_BUILD (build directories, default build-ci/ in the tree).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

jobs=${VOK_JOBS:-$(nproc)}
fuzz_seconds=${VOK_FUZZ_SECONDS:-120}
out=${VOK_CI_BUILD:-$root/build-ci}
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(host asan aarch64 fuzz)
for s in "${stages[@]}"; do
  case "$s" in host|asan|aarch64|fuzz) ;; *) echo "unknown stage: $s (host asan aarch64 fuzz)" >&2; exit 2 ;; esac
done

"$root/scripts/provision.sh" || exit 1
mkdir -p "$out"

# Sanitizer findings are fatal wherever the sanitizers run (the asan and fuzz stages): the run
# stops at the first report, with its stack, and the stage fails.
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)

summary=()
failed=0

# configure DIR [cmake args...]; build DIR: both log to DIR/*.log and show it on failure.
configure() {
  local dir=$1; shift
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" > "$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; return 1
  fi
}
build() {
  # -k 0: build everything that can be built, so one broken file shows all its company.
  if ! cmake --build "$1" -j"$jobs" -- -k 0 > "$1/build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$1/build.log" | head -150; return 1
  fi
}
run_ctest() {
  (cd "$1" && ctest -j"$jobs" --output-on-failure --timeout 900 2>&1) | tee "$1/ctest.log"
  local rc=${PIPESTATUS[0]}
  tests_line=$(grep -E 'tests passed|No tests were found' "$1/ctest.log" | tail -1)
  return "$rc"
}

# stage NAME FUNCTION: runs it, times it and records its result.
stage() {
  local name=$1 start=$SECONDS rc
  tests_line=""
  echo
  echo "== $name"
  "$2"
  rc=$?
  local took=$((SECONDS - start))
  if [ $rc -eq 0 ]; then
    summary+=("$(printf '%-8s ok      %4ds  %s' "$name" "$took" "$tests_line")")
  else
    failed=1
    summary+=("$(printf '%-8s FAILED  %4ds  %s' "$name" "$took" "${tests_line:-see above}")")
  fi
  echo "== $name: $([ $rc -eq 0 ] && echo ok || echo FAILED) in ${took}s"
}

host_stage() {
  local dir=$out/host rc=0
  configure "$dir" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=ON -DVOK_BUILD_TOOLS=ON \
    -DVOK_BUILD_BENCH=ON || return 1
  build "$dir" || rc=1
  run_ctest "$dir" || rc=1
  return $rc
}

asan_stage() {
  local dir=$out/asan rc=0
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_SANITIZE=ON -DVOK_BUILD_TOOLS=OFF || return 1
  build "$dir" || rc=1
  local -x "${sanitizer_env[@]}"
  run_ctest "$dir" || rc=1
  return $rc
}

aarch64_stage() {
  local dir=$out/aarch64 rc=0
  configure "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DVOK_GTEST_SOURCE=/usr/src/googletest -DVOK_BUILD_TOOLS=OFF || return 1
  build "$dir" || rc=1
  run_ctest "$dir" || rc=1
  return $rc
}

fuzz_stage() {
  local dir=$out/fuzz rc=0
  local targets=()
  for src in "$root"/fuzz/*_fuzz.cc; do
    [ -f "$src" ] && targets+=("$(basename "$src" .cc)")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    tests_line="no fuzz targets yet"; echo "$tests_line"; return 0
  fi
  configure "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_BUILD_FUZZ=ON \
    -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_TOOLS=ON || return 1
  # Only the fuzz targets: the tools' libraries come along where a target needs them.
  if ! cmake --build "$dir" -j"$jobs" --target "${targets[@]}" -- -k 0 > "$dir/build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$dir/build.log" | head -150; return 1
  fi
  local -x "${sanitizer_env[@]}"
  local each=$((fuzz_seconds / ${#targets[@]}))
  [ "$each" -lt 5 ] && each=5
  local passed=0
  for t in "${targets[@]}"; do
    # The corpus is copied so that the run leaves the tree as it was.
    local work
    work=$(mktemp -d)
    mkdir -p "$work/corpus" "$work/artifacts"
    [ -d "$root/fuzz/corpus/$t" ] && cp -r "$root/fuzz/corpus/$t/." "$work/corpus/"
    echo "-- $t: ${each}s"
    # -timeout catches a hang; a network that legitimately streams a large tensor through many
    # layer calls can take tens of seconds under the sanitizers, which is not a fault.
    # The end-to-end target's seeds are whole model files (the demo model is 14.8 KB) whose size
    # field must match their length: a shorter limit would cut every one of them.
    # The Feature layer's network seeds hold a 10.8 KB record.
    local max_len=12288
    [ "$t" = host_e2e_fuzz ] && max_len=20000
    if (cd "$work" && "$dir/fuzz/$t" -max_total_time="$each" -timeout=90 -max_len="$max_len" -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus > "$dir/$t.log" 2>&1); then
      passed=$((passed + 1))
      grep -E '^stat::number_of_executed_units|^Done' "$dir/$t.log" | tr '\n' ' '; echo
      rm -rf "$work"
    else
      rc=1
      mkdir -p "$dir/artifacts/$t"
      cp -r "$work/artifacts/." "$dir/artifacts/$t/"
      rm -rf "$work"
      tail -60 "$dir/$t.log"
      echo "-- $t FAILED; reproducers in $dir/artifacts/$t/"
    fi
  done
  tests_line="$passed of ${#targets[@]} fuzz targets ran clean for ${each}s each"
  echo "$tests_line"
  return $rc
}

for s in "${stages[@]}"; do
  stage "$s" "${s}_stage"
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
[ $failed -eq 0 ] && echo "all stages passed" || echo "some stages FAILED"
exit $failed
