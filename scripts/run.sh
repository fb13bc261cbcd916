#!/usr/bin/env bash
# Sets up the machine for running, builds the client and runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
# A first configuration builds no tests (their packages come with setup.sh --test); a
# build folder that scripts/test.sh made keeps its tests.
tests=()
[ -f "$root/build/CMakeCache.txt" ] || tests=(-DLUMORIA_BUILD_TESTS=OFF)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
ninja -C "$root/build" lumoria-desktop
exec "$root/build/src/lumoria-desktop" "$@"
