#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need (only the missing ones).
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config ccache python3
  qtbase5-dev libqt5opengl5-dev qtscript5-dev libqt5svg5-dev
  libfreetype-dev libcgal-dev libmpfr-dev libgmp-dev libboost-dev
  googletest libgtest-dev libbenchmark-dev
  libproj-dev proj-bin libgeographiclib-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-utils xdotool mesa-utils libgl1-mesa-dri
  colord-data
  fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-liberation2 fonts-crosextra-carlito fonts-crosextra-caladea
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
