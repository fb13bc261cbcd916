#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
ls "$root"/tests/fuzz/*.cmake >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORIA_BUILD_FUZZ=ON -DLUMORIA_BUILD_GTK=OFF -DLUMORIA_BUILD_BENCH=OFF >/dev/null
ninja -C "$root/build-fuzz" $(ninja -C "$root/build-fuzz" -t targets all | grep -o '^[a-z_]*_fuzz' | sort -u)
for t in $(find "$root/build-fuzz/tests/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' | sort); do
  name="$(basename "$t")"
  corpus="$root/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  echo "-- $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=0 "$corpus" $seeds >"$root/build-fuzz/$name.log" 2>&1 \
    || { tail -40 "$root/build-fuzz/$name.log"; exit 1; }
done
echo "fuzz targets ran without a crash"
