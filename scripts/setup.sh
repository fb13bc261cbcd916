#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks.
#   setup.sh          what building and running the client needs (scripts/run.sh)
#   setup.sh --test   that, plus what the tests, fuzz targets, benchmarks and the package
#                     checks need (scripts/test.sh)
# Idempotent and non-interactive.
set -euo pipefail

# Building the client, and what it needs at run time besides the libraries' own packages.
RUN_PACKAGES=(
  build-essential pkg-config cmake ninja-build python3 brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libbrotli-dev libzip-dev libpng-dev
  nlohmann-json3-dev libexpected-dev libasio-dev
  libgl1-mesa-dri dbus
)
# The test suite (GUI sessions under Xvfb on private buses, loopback HTTP(S) servers, page
# scripts' tests, the install and package checks, stress-ng to try it with every core
# busy), fuzz targets and benchmarks.
TEST_PACKAGES=(
  git nodejs libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus-bin minisign xdotool x11-utils imagemagick openssl curl stress-ng
  desktop-file-utils gtk-update-icon-cache appstream lintian dpkg-dev fakeroot
  clang-14 libclang-rt-14-dev
  # The Windows build of the portable part and its tests under wine; the libraries Debian
  # has no mingw package for are built from its source packages (scripts/mingw-deps.sh).
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 autoconf automake libtool
)

case "${1:-}" in
  "") PACKAGES=("${RUN_PACKAGES[@]}") ;;
  --test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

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
