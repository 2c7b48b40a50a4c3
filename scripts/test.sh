#!/usr/bin/env bash
# Sets everything up and runs the whole test suite:
#   1. a Release build with warnings as errors, all tests;
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the tests labelled "concurrency" under ThreadSanitizer.
# Build folders: build/, build-asan/, build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build

JOBS=$(nproc)
CTEST_ARGS=(--output-on-failure -j "$JOBS" --timeout 300)

echo "== Release build (-Werror) =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSKYVANE_WERROR=ON -DSKYVANE_SANITIZE=
cmake --build build -j "$JOBS"
(cd build && ctest "${CTEST_ARGS[@]}")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_WERROR=ON \
      -DSKYVANE_SANITIZE=address,undefined -DSKYVANE_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest "${CTEST_ARGS[@]}")

echo "== ThreadSanitizer (concurrency tests) =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_WERROR=ON \
      -DSKYVANE_SANITIZE=thread -DSKYVANE_BUILD_BENCH=OFF
cmake --build build-tsan -j "$JOBS"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest "${CTEST_ARGS[@]}" -L concurrency --no-tests=ignore)
