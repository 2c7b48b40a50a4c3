#!/usr/bin/env bash
# The suite of a board's build, run here under user-mode emulation (qemu through
# binfmt_misc): every test program, the daemon and the helper programs they start are
# the target's binaries; python helpers stay the host's.
#   scripts/test-cross.sh armhf|arm64 [--ci]      (called by scripts/test.sh --arch)
# --ci builds only the target skyvane_cross_ci_tests and runs the unit tests and one
# end-to-end run (recorded flight -> skyvane-replay -> daemon -> feed-server stand-in).
# SKYVANE_BUILD_DIR=x uses x-<arch>; SKYVANE_JOBS limits the parallel jobs;
# SKYVANE_CTEST_ARGS adds ctest options.
set -euo pipefail
cd "$(dirname "$0")/.."
ARCH=${1:?usage: test-cross.sh armhf|arm64 [--ci]}
CI_SUBSET=""
[[ "${2:-}" == "--ci" ]] && CI_SUBSET=1

scripts/setup.sh --arch "$ARCH" --no-build

JOBS=${SKYVANE_JOBS:-$(nproc)}
B=${SKYVANE_BUILD_DIR:-build}-$ARCH
# Emulated programs run several times slower: the per-test limit grows with them.
CTEST_ARGS=(--output-on-failure -j "$JOBS" --timeout 900)

echo "== $ARCH cross build (Release, -Werror) =="
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-"$ARCH".cmake \
      -DSKYVANE_WERROR=ON -DSKYVANE_SANITIZE= -DSKYVANE_BUILD_BENCH=OFF
start=$SECONDS
if [[ -n "$CI_SUBSET" ]]; then
  cmake --build "$B" -j "$JOBS" --target skyvane_cross_ci_tests
else
  cmake --build "$B" -j "$JOBS"
fi
echo "== $ARCH build took $((SECONDS - start)) s =="

echo "== $ARCH suite under emulation =="
start=$SECONDS
# shellcheck disable=SC2086
if [[ -n "$CI_SUBSET" ]]; then
  (cd "$B" && ctest "${CTEST_ARGS[@]}" -L unit ${SKYVANE_CTEST_ARGS:-})
  (cd "$B" && ctest "${CTEST_ARGS[@]}" -R '^FeedEndToEnd\.RecordedFlightReachesTheFeedServer$' ${SKYVANE_CTEST_ARGS:-})
else
  (cd "$B" && ctest "${CTEST_ARGS[@]}" ${SKYVANE_CTEST_ARGS:-})
fi
echo "== $ARCH suite took $((SECONDS - start)) s =="
