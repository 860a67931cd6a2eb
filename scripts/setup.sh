#!/usr/bin/env bash
# Installs the Debian packages the project needs; packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev
  libusb-dev
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
  libflac-dev libzstd-dev liblz4-dev
  python3-neo
  clang libclang-rt-14-dev
  xvfb xauth x11-utils imagemagick
  # The tests print the stacks of a child process that hangs.
  gdb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
