#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; with --fuzz also
# clang 16 for real fuzzing (scripts/fuzz.sh; the test command replays the corpora with g++).
# Idempotent: when everything is already there it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libfmt-dev
  libsodium-dev libargon2-dev libssl-dev libicu-dev
  nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 libbrotli-dev
  libcpp-httplib-dev
  libfuse3-dev fuse3 attr e2fsprogs mount fio stress-ng
  libsecret-1-dev libglib2.0-dev libglib2.0-bin gnome-keyring libsecret-tools dbus-daemon dbus-x11
  desktop-file-utils
  libdbusmenu-glib-dev libgdk-pixbuf-2.0-dev libcairo2-dev xvfb xauth
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl rclone
  minisign
  python3 clang-format ccache
  chromium
)

if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

# The window's page is built with node and npm; Debian's packages only when npm is missing (a
# newer node may bring its own).
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root (apt-get needs it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
