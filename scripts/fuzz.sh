#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 into build-fuzz/ (libraries and
# fuzzers only, under AddressSanitizer + UndefinedBehaviorSanitizer), replays every
# input of the committed regression corpus fuzz/corpus/<target>/, then fuzzes each
# target for a fixed time, as many at once as there are cores. Any crash, sanitizer
# report, leak or hang fails the run; the failing input is kept in build-fuzz/artifacts/.
#   scripts/fuzz.sh                   30 s per target, all targets
#   scripts/fuzz.sh 3600 fuzz_track   one hour on one target
# SKYVANE_FUZZ_SECONDS sets the default time, SKYVANE_JOBS the parallel runs (default:
# all cores). New inputs found go to build-fuzz/corpus/<target>/ and are reused by the
# next run; copy the interesting ones into fuzz/corpus/<target>/ to keep them.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-${SKYVANE_FUZZ_SECONDS:-30}}
shift || true
JOBS=${SKYVANE_JOBS:-$(nproc)}
B=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -DSKYVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$B" -j "$JOBS"

if (($#)); then TARGETS=("$@"); else mapfile -t TARGETS < "$B/fuzzers.txt"; fi
mkdir -p "$B/artifacts" "$B/logs"
. scripts/fuzz-tmpdir.sh
fuzz_private_tmpdir "$B/tmp"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fail=0
echo "== Fuzz regression corpus =="
for t in "${TARGETS[@]}"; do
  dir=fuzz/corpus/$t
  [[ -d $dir ]] || continue
  if ! "$B/bin/$t" -runs=0 "$dir"/* >"$B/logs/$t-corpus.log" 2>&1; then
    echo "FAILED: $t on its regression corpus"; tail -40 "$B/logs/$t-corpus.log"; fail=1
  else
    echo "ok: $t ($(ls "$dir" | wc -l) inputs)"
  fi
done

echo "== Fuzzing ${SECONDS_EACH} s per target, ${JOBS} at a time =="
run_one() {
  local t=$1 work=$B/corpus/$1 seeds=fuzz/corpus/$1
  mkdir -p "$work"
  local dirs=("$work")
  [[ -d $seeds ]] && dirs+=("$seeds")
  if "$B/bin/$t" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$B/artifacts/$t-" "${dirs[@]}" >"$B/logs/$t.log" 2>&1; then
    echo "ok: $t: $(grep -Eo 'number_of_executed_units: *[0-9]+' "$B/logs/$t.log" | grep -Eo '[0-9]+$') inputs"
    echo 0 >"$B/logs/$t.status"
  else
    echo "FAILED: $t (log $B/logs/$t.log)"; tail -60 "$B/logs/$t.log"
    echo 1 >"$B/logs/$t.status"
  fi
}
for t in "${TARGETS[@]}"; do
  rm -f "$B/logs/$t.status"
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  run_one "$t" &
done
wait
for t in "${TARGETS[@]}"; do
  [[ $(cat "$B/logs/$t.status" 2>/dev/null) == 0 ]] || fail=1
done
exit $fail
