#!/usr/bin/env bash
# Sets up the machine, builds the client and runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" lumoria-desktop
exec "$root/build/src/lumoria-desktop" "$@"
