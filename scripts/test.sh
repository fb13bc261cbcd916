#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the whole suite (real
# web view under Xvfb, private D-Bus session buses, local HTTPS servers), then the unit
# tests of the portable part built for Windows and run under wine, then the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the fuzz targets for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/setup.sh" --test

echo "== build"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIA_BUILD_TESTS=ON -DLUMORIA_BUILD_BENCH=ON \
  -DLUMORIA_WERROR=ON >/dev/null
ninja -C "$root/build"

echo "== tests"
# Each test that needs a display or a bus starts its own (see tests/support).
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

echo "== Windows unit tests under wine"
# The libraries Debian has no mingw-w64 package for, built once per machine.
mingw_prefixes="$("$root/scripts/mingw-deps.sh")"
cmake -S "$root" -B "$root/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORIA_WERROR=ON -DLUMORIA_MINGW_PREFIX="$mingw_prefixes" >/dev/null
ninja -C "$root/build-win" windows_unit_tests_run

echo "== unit tests under ASan and UBSan"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORIA_SANITIZE=ON \
  -DLUMORIA_BUILD_GTK=OFF -DLUMORIA_WERROR=ON >/dev/null
ninja -C "$root/build-asan" unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -L unit --timeout 300

echo "== unit tests under ThreadSanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORIA_SANITIZE=thread \
  -DLUMORIA_BUILD_GTK=OFF -DLUMORIA_WERROR=ON >/dev/null
ninja -C "$root/build-tsan" unit_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L unit --timeout 300

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== fuzz targets"
  "$root/scripts/fuzz.sh"
fi
echo "== all tests passed"
