#!/usr/bin/env bash
# Builds the harness and runs the main job: which algorithm is fastest here, for
# each operation. Every algorithm in both forms and the library's collective,
# verified against the library and timed at a small and a large size on NP
# processes (default 4): 3 launches of each in shuffled order, then more of
# those that may still be the fastest, until every size's fastest group is
# settled or the budget is spent (200 s on 4 processes), with a progress line;
# then one table per operation, ranked, with the interval of each median, the
# ratio to the library and the fastest group of each size. About 3.5 minutes.
# Usage: scripts/run.sh [NP] [--budget SECONDS] [--threshold PERCENT] [--seed N] [--repeats N]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

np=4
case "${1:-}" in
  --*|'') ;;
  *) np=$1; shift ;;
esac
case "$np" in
  ''|*[!0-9]*|0) echo "run.sh: NP must be a number of processes of at least 1, not '$np'" >&2; exit 2 ;;
esac
gather_install_missing
echo "Building in $BUILD_DIR ..."
log=$(mktemp "${TMPDIR:-/tmp}/gather-build.XXXXXX")
trap 'rm -f "$log"' EXIT
gather_build -DGATHER_BUILD_TESTS=OFF >"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }

python3 "$ROOT_DIR/scripts/main_job.py" --np "$np" --gather "$BUILD_DIR/gather" \
  --mpirun mpirun.openmpi --csv "$BUILD_DIR/main-job.csv" "$@"
