#!/usr/bin/env bash
# Regenerates the benchmark report, docs/benchmarks.md, with a page per operation
# in docs/benchmarks/ and its plots and CSV in docs/plots/: builds the harness
# (Release), then sweeps every algorithm in both forms, the library's collective
# and the library's own matching algorithms on 2, 4 and 8 processes from 1 to
# 10^6 doubles: 3 rounds in shuffled order, then rounds of the
# routines that may still be the fastest of a cell, until every fastest group is
# settled or the budget of 40 minutes is spent (sweep.py --until-settled).
# The generated blocks of the report are replaced; the text around them is kept.
#
# Usage: scripts/benchmark-report.sh [SWEEP OPTIONS...]
#   Options go to scripts/sweep.py and override the defaults, for example
#   --from-csv docs/plots/sweep.csv   redraw the report from the last measurement
#   --np 2,4 --budget 600             a different sweep
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
gather_install_missing
# With a core for every process, waiting processes busy-poll as Open MPI does by default:
# yielding the core costs microseconds per wait and makes small sizes erratic.
if [ "$(nproc)" -gt 8 ]; then
  export OMPI_MCA_mpi_yield_when_idle=0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gather_build >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }

docs=$ROOT_DIR/docs
plots=$docs/plots
report=$docs/benchmarks.md
plot_link=plots   # the plots' folder as docs/benchmarks.md links it
mkdir -p "$plots"

from_csv=0
for arg in "$@"; do [ "$arg" = --from-csv ] && from_csv=1; done

# A setting of the build's CMake cache.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
# The launcher of the library the build links, never another one on the PATH.
launcher=$(cached MPIEXEC_EXECUTABLE)

machine() {
  local cpu memory os mpi compiler
  cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
  memory=$(free -g | awk '/^Mem:/ {print $2 " GiB"}')
  os=$(. /etc/os-release && echo "$PRETTY_NAME")
  # The library the program is linked with, by its own version text (the build's
  # registry file), and the compiler the build used.
  mpi=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["library"])' \
    "$BUILD_DIR/registry.json")
  mpi="$mpi, launched by $(basename "$launcher")"
  compiler=$("$(cached CMAKE_CXX_COMPILER)" --version 2>/dev/null | head -1)
  echo "| | |"
  echo "|---|---|"
  echo "| CPU | $cpu, $(nproc) cores ($(lscpu | sed -n 's/^Thread(s) per core: *//p') thread per core) |"
  echo "| Memory | $memory |"
  echo "| System | $os, Linux $(uname -r) |"
  local eager
  eager=${OMPI_MCA_btl_vader_eager_limit:-$(cat "$ROOT_DIR/scripts/mpi.env" "$ROOT_DIR/scripts/bench.env" | gather_settings /dev/stdin | sed -n 's/^OMPI_MCA_btl_vader_eager_limit=//p' | tail -1 | grep . || echo 4096)}
  echo "| MPI | $mpi; shared-memory transport (vader), single copy above an eager limit of $((eager / 1024)) KiB, processes not bound to cores, waiting processes $( [ "${OMPI_MCA_mpi_yield_when_idle:-0}" = 1 ] && echo yield the core || echo busy-poll) |"
  echo "| Compiler | $compiler, $(cached CMAKE_BUILD_TYPE) build |"
  echo "| Measured | $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown), load average before: $(cut -d' ' -f1-3 /proc/loadavg) |"
}

if [ $from_csv = 0 ] || [ ! -f "$plots/machine.md" ]; then
  machine > "$work/machine.md"
fi
started=$(date +%s)
# The headroom to the bounds: the calibrated profiles of docs/model, the tuned library of
# docs/tuning (scripts/tuning-report.sh) beside the routines.
tuned=()
for p in 2 4 8; do
  [ -f "$docs/tuning/shm$p/tuning.csv" ] && tuned+=(--tuned "$docs/tuning/shm$p/tuning.csv")
done
python3 "$ROOT_DIR/scripts/sweep.py" --gather "$BUILD_DIR/gather" --mpirun "$launcher" --np 2,4,8 \
  --sizes 1:1000000:10 --until-settled --budget 2400 --mpi-algorithms matched --csv "$plots/sweep.csv" \
  --plots "$plots" --plot-link "$plot_link" --markdown "$work/tables.md" --quiet \
  --profile "$docs/model" "${tuned[@]}" "$@"
if [ -f "$work/machine.md" ]; then
  minutes=$(( ($(date +%s) - started + 30) / 60 ))
  [ $from_csv = 0 ] && sed -i "\$s/ |\$/, sweep took $minutes min, load average after: $(cut -d' ' -f1-3 /proc/loadavg) |/" "$work/machine.md"
  cp "$work/machine.md" "$plots/machine.md"
fi

gather_tool gathertools.report.benchmarks "$report" "$plots/machine.md" "$work/tables.md" \
  --plot-link "$plot_link" || exit 1
echo "Wrote $report and $plots/"
