# Sourced by the other scripts: installs Debian packages that are missing, and only those.
# `dpkg -s` decides what is missing; `apt-get update` runs only when something is.

vok_missing_packages() {
  for pkg in "$@"; do
    dpkg -s "$pkg" 2> /dev/null | grep -q '^Status: install ok installed' || printf '%s\n' "$pkg"
  done
}

vok_ensure_packages() {
  missing=$(vok_missing_packages "$@" | tr '\n' ' ')
  [ -z "$missing" ] && return 0
  echo "== installing missing packages: $missing"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo > /dev/null; then
    sudo="sudo"
  else
    echo "error: these packages are missing and installing them needs root: $missing" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086
  $sudo apt-get update -q < /dev/null &&
    $sudo apt-get install -y -q --no-install-recommends $missing < /dev/null
}

# What building the library and the host tools needs.
VOK_BUILD_PACKAGES="cmake ninja-build g++ pkg-config libsndfile1-dev libsamplerate0-dev libcli11-dev nlohmann-json3-dev"
