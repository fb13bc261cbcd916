#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the client.
# Idempotent and non-interactive.
set -euo pipefail

PACKAGES=(
  build-essential git pkg-config cmake ninja-build nodejs python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  libcurl4-openssl-dev libssl-dev libsodium-dev libbrotli-dev brotli libzip-dev libpng-dev
  nlohmann-json3-dev libexpected-dev libasio-dev libcpp-httplib-dev
  libdbusmenu-glib-dev libnotify-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-bin minisign xdotool x11-utils imagemagick openssl curl
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
