#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing, and only those: `dpkg -s`
# decides what is missing, and `apt-get update` runs only when something is. Needs root or sudo
# only when something is missing.
#
#   scripts/provision.sh            install what is missing from the whole list below
#   scripts/provision.sh build      only what building the library and the tools needs
#   scripts/provision.sh --list     print the whole list
#   . scripts/provision.sh          define vok_provision, vok_ensure_packages and the lists
#
# scripts/run-demo.sh (build) and scripts/test.sh (everything) run it before they build.

# Building the library and the host tools (vokrun needs libsndfile, libsamplerate and CLI11;
# vokinspect and vokpack nlohmann-json; vok.pc is checked with pkg-config), and the Python
# bindings (python/vok) with Debian's python3 and numpy.
VOK_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libsndfile1-dev libsamplerate0-dev libcli11-dev nlohmann-json3-dev python3 python3-numpy"
# Everything else the test stages use: GoogleTest (also its sources, for the cross build), the
# benchmarks' libraries, sox for the tools' tests, clang with its sanitizer and libFuzzer
# runtimes, the aarch64 cross compiler and qemu, and Python's ONNX for onnx2vok.
VOK_TEST_PACKAGES="googletest libgtest-dev libbenchmark-dev libopenblas-dev libfftw3-dev sox clang libclang-rt-14-dev g++-aarch64-linux-gnu qemu-user python3-onnx"
VOK_PACKAGES="$VOK_BUILD_PACKAGES $VOK_TEST_PACKAGES"

vok_missing_packages() {
  for pkg in "$@"; do
    dpkg -s "$pkg" 2> /dev/null | grep -q '^Status: install ok installed' || printf '%s\n' "$pkg"
  done
}

# vok_ensure_packages PACKAGE...: installs those of them that are missing.
vok_ensure_packages() {
  local missing sudo
  missing=$(vok_missing_packages "$@" | tr '\n' ' ')
  [ -z "${missing// /}" ] && return 0
  echo "== installing missing packages: $missing"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo > /dev/null; then
    sudo="sudo"
  else
    echo "error: these packages are missing and installing them needs root: $missing" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q < /dev/null &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing < /dev/null
}

# vok_provision: installs what is missing from the whole list.
vok_provision() {
  # shellcheck disable=SC2086
  vok_ensure_packages $VOK_PACKAGES
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    "") vok_provision ;;
    # shellcheck disable=SC2086
    build) vok_ensure_packages $VOK_BUILD_PACKAGES ;;
    --list) tr ' ' '\n' <<< "$VOK_PACKAGES" ;;
    *) echo "usage: scripts/provision.sh [build|--list]" >&2; exit 2 ;;
  esac
fi
