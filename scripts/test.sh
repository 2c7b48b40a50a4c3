#!/usr/bin/env bash
# Sets everything up and runs the whole test suite:
#   1. a Release build with warnings as errors, all tests;
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the tests labelled "concurrency" under ThreadSanitizer;
#   4. the fuzz targets (clang-14, libFuzzer): their regression corpus, then 30 s each.
#   scripts/test.sh --arch armhf|arm64 instead cross-builds build-<arch>/ (Release,
#   -Werror) and runs the whole suite there under user-mode emulation; with --ci only
#   the CI subset: the unit tests and one daemon end-to-end run (target
#   skyvane_cross_ci_tests). SKYVANE_CTEST_ARGS adds ctest options (-R, -L ...).
# Build folders: build/, build-asan/, build-tsan/ (SKYVANE_BUILD_DIR=x uses x, x-asan,
# x-tsan; SKYVANE_JOBS limits the parallel jobs, default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

ARCH=""
CROSS_CI=""
while (($#)); do
  case "$1" in
    --arch)
      ARCH=${2:-}
      shift
      ;;
    --arch=*) ARCH=${1#--arch=} ;;
    --ci) CROSS_CI=1 ;;
    *) echo "test: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [[ -n "$ARCH" ]]; then
  exec scripts/test-cross.sh "$ARCH" ${CROSS_CI:+--ci}
fi

scripts/setup.sh --no-build

JOBS=${SKYVANE_JOBS:-$(nproc)}
B=${SKYVANE_BUILD_DIR:-build}
CTEST_ARGS=(--output-on-failure -j "$JOBS" --timeout 300)

echo "== Release build (-Werror) =="
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DSKYVANE_WERROR=ON -DSKYVANE_SANITIZE=
cmake --build "$B" -j "$JOBS"
(cd "$B" && ctest "${CTEST_ARGS[@]}")

# GCC 12 reports false "may be used uninitialized" warnings inside the standard library
# (std::regex, std::function) once sanitizers are on; the Release build above still
# treats that warning as an error.
SAN_FLAGS=-DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized
# -O1 with line tables only: reports keep their file:line, and the two sanitizer builds
# compile in about two thirds of the time -O2 -g takes (a 2-core machine must finish the
# whole run well within its time).
SAN_OPT=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B "$B-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_WERROR=ON \
      -DSKYVANE_SANITIZE=address,undefined -DSKYVANE_BUILD_BENCH=OFF "$SAN_FLAGS" "${SAN_OPT[@]}"
cmake --build "$B-asan" -j "$JOBS"
# The network-fault cases (netfault) test timing over namespaces, not memory, and take
# over a minute each: they run in the Release tree only.
(cd "$B-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest "${CTEST_ARGS[@]}" -LE netfault)

echo "== ThreadSanitizer (concurrency tests) =="
cmake -S . -B "$B-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_WERROR=ON \
      -DSKYVANE_SANITIZE=thread -DSKYVANE_BUILD_BENCH=OFF "$SAN_FLAGS" "${SAN_OPT[@]}"
# Only what the concurrency tests need (their programs and the daemon), not the rest.
cmake --build "$B-tsan" -j "$JOBS" --target skyvane_concurrency_tests
(cd "$B-tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest "${CTEST_ARGS[@]}" -L concurrency --no-tests=ignore)

echo "== Fuzz targets (libFuzzer, ASan + UBSan) =="
SKYVANE_JOBS=$JOBS scripts/fuzz.sh
