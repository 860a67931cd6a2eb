#!/usr/bin/env bash
# Builds and runs every test: the threaded tests under ThreadSanitizer, the
# library tests under AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz
# targets briefly, then the whole suite in the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== ThreadSanitizer: threaded tests"
PELMORA_BUILD_TARGET=threaded_tests scripts/build.sh tsan -DPELMORA_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L threaded -j "$jobs" --timeout 600 --output-on-failure --no-tests=ignore

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh asan -DPELMORA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build/asan -j "$jobs" --timeout 600 --output-on-failure

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzz targets (short run)"
  scripts/fuzz.sh short
fi

echo "== Release build: all tests"
scripts/build.sh release
ctest --test-dir build/release -j "$jobs" --timeout 600 --output-on-failure
