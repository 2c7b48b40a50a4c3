# Sourced by scripts/fuzz.sh and scripts/fuzz-coverage.sh.
# fuzz_private_tmpdir DIR: the targets' temporary files (configuration copies) go to a
# private folder, in memory where the machine has /dev/shm (the configuration writer
# syncs every write, which on a disk costs several times the target's own work), else
# to DIR below the current folder. Exports TMPDIR; the folder in memory goes at exit.
fuzz_private_tmpdir() {
  if [[ -d /dev/shm && -w /dev/shm ]]; then
    TMPDIR=$(mktemp -d /dev/shm/skyvane-fuzz.XXXXXX)
    trap 'rm -rf "$TMPDIR"' EXIT
  else
    mkdir -p "$1"
    TMPDIR=$PWD/$1
  fi
  export TMPDIR
}
