#!/usr/bin/env bash
# Line coverage of each fuzz target on the files it aims at, with clang's source-based
# coverage: the targets are built into build-fuzzcov/ (as scripts/fuzz.sh builds them,
# plus -fprofile-instr-generate -fcoverage-mapping), each replays its corpus
# fuzz/corpus/<target>/ and then fuzzes for a fixed time from it, and llvm-cov prints
# one table per target with the lines covered in each of its files.
#   scripts/fuzz-coverage.sh                  60 s of fuzzing per target, all targets
#   scripts/fuzz-coverage.sh 0 fuzz_track     the corpus alone, one target
# SKYVANE_JOBS sets the parallel runs and build jobs (default: all cores). The fuzzing
# starts afresh from the committed corpus each time, so the figures can be repeated.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
shift || true
JOBS=${SKYVANE_JOBS:-$(nproc)}
B=build-fuzzcov
COV="-fprofile-instr-generate -fcoverage-mapping"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -DSKYVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$COV" -DCMAKE_CXX_FLAGS="$COV" -DCMAKE_EXE_LINKER_FLAGS="$COV" >/dev/null
cmake --build "$B" -j "$JOBS" >/dev/null

# The files each target aims at, relative to src/.
declare -A AIMS=(
  [fuzz_net_input]="net/net_input.cpp net/net_io.cpp net/net_output.cpp"
  [fuzz_decode]="modes/decode.cpp modes/extended_squitter.cpp modes/comm_b.cpp modes/crc.cpp modes/display.cpp"
  [fuzz_track]="modes/track.cpp modes/position.cpp modes/cpr.cpp modes/addr_filter.cpp"
  [fuzz_link_receiver]="link/transport.cpp link/connection.cpp link/link_auth.cpp"
  [fuzz_control_commands]="control/commands.cpp"
  [fuzz_web_http]="web/web_server.cpp web/web_state.cpp web/web_metrics.cpp"
  [fuzz_config]="config/ini.cpp config/load_config.cpp"
  [fuzz_uat_lines]="companions/uat.cpp"
  [fuzz_asterix_spec]="outputs/asterix.cpp"
)

if (($#)); then TARGETS=("$@"); else mapfile -t TARGETS < "$B/fuzzers.txt"; fi
W=$B/run
rm -rf "$W"
mkdir -p "$W"
. scripts/fuzz-tmpdir.sh
fuzz_private_tmpdir "$W/tmp"
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1

run_one() {
  local t=$1 seeds=fuzz/corpus/$1 work=$W/corpus-$1
  mkdir -p "$work"
  [[ -d $seeds ]] && cp "$seeds"/* "$work"/ 2>/dev/null || true
  LLVM_PROFILE_FILE="$PWD/$W/$t-corpus.profraw" "$B/bin/$t" -runs=0 "$work" >"$W/$t-corpus.log" 2>&1 || true
  if ((SECONDS_EACH > 0)); then
    LLVM_PROFILE_FILE="$PWD/$W/$t-fuzz.profraw" "$B/bin/$t" -max_total_time="$SECONDS_EACH" -timeout=60 \
      -rss_limit_mb=2048 -artifact_prefix="$W/$t-" "$work" >"$W/$t-fuzz.log" 2>&1 || true
  fi
}
for t in "${TARGETS[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  run_one "$t" &
done
wait

for t in "${TARGETS[@]}"; do
  shopt -s nullglob
  raws=("$W/$t"-*.profraw)
  shopt -u nullglob
  if ((${#raws[@]} == 0)); then echo "== $t: no profile written (see $W/$t-*.log)"; continue; fi
  llvm-profdata-14 merge -sparse "${raws[@]}" -o "$W/$t.profdata"
  files=()
  for f in ${AIMS[$t]:-}; do files+=("src/$f"); done
  echo "== $t (corpus + ${SECONDS_EACH} s)"
  # Columns: file, lines, lines missed, line coverage.
  llvm-cov-14 report "$B/bin/$t" -instr-profile="$W/$t.profdata" "${files[@]}" 2>/dev/null |
    awk 'NR > 2 && NF >= 13 && $1 != "Filename" {
      f = $1; sub(".*/", "", f); printf "  %-28s %6s lines %6s missed %8s\n", f, $8, $9, $10 }'
done
