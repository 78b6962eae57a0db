#!/usr/bin/env bash
# Traces one timed call of a routine and prints its message schedule.
#
# Usage: scripts/trace.sh [-np N] [--mpi=openmpi|mpich] [--build-dir DIR] [--no-build]
#                         [OPTIONS...] TYPE OPERATION
#
# Builds the program and the tracer if needed, runs the gather program with
# OPTIONS TYPE OPERATION and -i1 on N processes (default 4) with the tracer
# preloaded into every rank, and prints, step by step, what every rank sends
# and receives (partner, tag, elements), the calls of each rank in order, any
# other MPI call made inside the routine, and per-rank and total counts of
# messages and elements. The traced call is the last timed one (the calls
# between the last two barriers), so -v and -t work too.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
np=4
mpi=openmpi
build_dir=
build=yes

help_text() { sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }
usage() {
  help_text >&2
  exit 2
}

# The tool's own options may stand anywhere before TYPE OPERATION; the rest
# are the program's.
program_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -np|-n) [ $# -ge 2 ] || usage; np=$2; shift 2 ;;
    --mpi=*) mpi=${1#--mpi=}; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    --no-build) build=no; shift ;;
    -h|--help) help_text; exit 0 ;;
    *) program_args+=("$1"); shift ;;
  esac
done
set -- "${program_args[@]}"
[ $# -ge 2 ] || usage
case "$np" in ''|*[!0-9]*) echo "trace.sh: -np needs a number, not '$np'" >&2; exit 2 ;; esac

case "$mpi" in
  openmpi) suffix=.openmpi; default_dir=$ROOT_DIR/build ;;
  mpich) suffix=.mpich; default_dir=$ROOT_DIR/build-mpich ;;
  *) echo "trace.sh: --mpi takes openmpi or mpich, not '$mpi'" >&2; exit 2 ;;
esac
build_dir=${build_dir:-$default_dir}

if [ "$build" = yes ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT_DIR" -B "$build_dir" -DMPI_EXECUTABLE_SUFFIX="$suffix" >/dev/null
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target gather gather_trace gather_registry_file >/dev/null
fi
for file in "$build_dir/gather" "$build_dir/tools/libgather_trace.so" "$build_dir/registry.json"; do
  [ -e "$file" ] || { echo "trace.sh: $file is missing (build $build_dir first)" >&2; exit 1; }
done

# The launcher of the library this build was made with, never another one.
launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$launcher" ] || { echo "trace.sh: no MPI launcher recorded in $build_dir" >&2; exit 1; }
preload=$build_dir/tools/libgather_trace.so
if [ -e "$build_dir/tools/libgather_mpich_yield.so" ]; then
  preload=$preload:$build_dir/tools/libgather_mpich_yield.so
fi

# -i1 goes last among the options, where it overrides an earlier -i.
args=("$@")
count=${#args[@]}
type_word=${args[count - 2]}
operation_word=${args[count - 1]}
options=("${args[@]:0:count-2}")
form=non-blocking
for option in "${options[@]}"; do
  case "$option" in -b*) form=blocking ;; esac
done
# The routine the words select, by the program's registry: "b_pipe_gather (pipe2)".
title=$(python3 - "$build_dir/registry.json" "$type_word" "$operation_word" "$form" <<'PY'
import json, sys
path, type_word, operation, form = sys.argv[1:]
with open(path) as f:
    routines = {(r["type"], r["operation"], r["form"]): r["name"] for r in json.load(f)["routines"]}
name = routines.get((type_word, operation, form)) or routines.get((type_word, operation, "library"))
if name is None:
    name = f"{type_word} {operation}"
elif not name.removeprefix("b_").startswith(type_word + "_"):
    name += f" ({type_word})"
print(name)
PY
)

set -a
. "$ROOT_DIR/scripts/mpi.env"
set +a
trace_dir=$(mktemp -d "${TMPDIR:-/tmp}/gather-trace.XXXXXX")
trap 'rm -rf "$trace_dir"' EXIT
export OMPI_MCA_btl_vader_backing_directory=$trace_dir
mkdir "$trace_dir/ranks"

# The launch as every tool makes it (gathertools.bench.launch_command), bounded by
# timeout(1), with every rank's output shown: a rank's own lines (a verification error
# names its process) belong to what the trace shows.
mapfile -d '' launch < <(gather_tool gathertools.bench.launch_command --np "$np" --mpi "$mpi" \
  --launcher "$launcher" --timeout "${GATHER_TRACE_TIMEOUT:-120}" --every-rank-stdout -- \
  env LD_PRELOAD="$preload" GATHER_TRACE_DIR="$trace_dir/ranks" \
  "$build_dir/gather" "${options[@]}" -i1 "$type_word" "$operation_word")
[ "${#launch[@]}" -gt 0 ] || { echo "trace.sh: cannot launch $build_dir/gather" >&2; exit 1; }
status=0
"${launch[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  echo "trace.sh: the run ended with status $status" >&2
  exit "$status"
fi
echo
gather_tool gathertools.trace.schedule "$trace_dir/ranks" --title "$title"
