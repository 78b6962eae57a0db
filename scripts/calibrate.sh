#!/usr/bin/env bash
# Measures the cost model's figures on this machine (or across a test cluster) and
# writes them as a profile (JSON, schema gather-model-profile/1; docs/model.md).
#
# Usage: scripts/calibrate.sh [--cluster NAME] [--np P] [--quick] [--launches K]
#                             [--keep-raw PREFIX] [--also-raw FILE]... [--pin LIST]
#                             [--link TEXT] [--waiting busy-poll|yield]
#                             [--map-by node|slot] --out FILE
#   --cluster NAME  launch across the test cluster NAME of scripts/cluster.sh; with
#                   more processes than hosts the profile has two levels: the links
#                   (one process per host) and each host's processes among themselves
#   --map-by node|slot  across a cluster, place the processes round-robin over its
#                   hosts (node, the default) or in blocks of its slots (slot);
#                   recorded in the profile
#   --np P          processes (default 4; at least 2)
#   --quick         fewer repetitions and smaller sizes (a few seconds; for tests)
#   --launches K    measure in K launches and take each figure's median (default 5,
#                   1 with --quick): unbound processes land on other cores each launch,
#                   and the cost of moving data between them changes up to 3x
#   --keep-raw PREFIX  keep each launch's raw measurements as PREFIX-K.json
#   --also-raw FILE the raw measurements of an earlier launch to fit with these
#                   (repeatable): a calibration before and one after a sweep, together
#   --pin LIST      run process k on the k-th core of LIST (scripts/pin-rank.sh), as
#                   the runs to predict do (scripts/sweep.py --pin); not with --cluster
#   --link TEXT     the cluster's link profile, recorded in the profile
#   --waiting MODE  how waiting processes wait: busy-poll (default when every process
#                   has a core of its own) or yield (always, across a cluster);
#                   predictions hold for runs in the same mode
#   --out FILE      the profile to write
# Pin it as you would the runs it is to predict: taskset -c 4-11 scripts/calibrate.sh ...
set -euo pipefail

name=calibrate.sh
usage() { sed -n '5,30s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
fail() { echo "$name: $*" >&2; exit 2; }

cluster= np=4 quick= out= link= waiting= launches= pin= keep= also=() map_by=
while [ $# -gt 0 ]; do
  case "$1" in
    --cluster) [ $# -ge 2 ] && [ -n "$2" ] || fail "--cluster needs a cluster name"; cluster=$2; shift 2 ;;
    --np) [ $# -ge 2 ] || fail "--np needs a number of processes"; np=$2; shift 2 ;;
    --out) [ $# -ge 2 ] && [ -n "$2" ] || fail "--out needs a file name"; out=$2; shift 2 ;;
    --link) [ $# -ge 2 ] || fail "--link needs a text"; link=$2; shift 2 ;;
    --waiting) [ $# -ge 2 ] || fail "--waiting needs busy-poll or yield"; waiting=$2; shift 2 ;;
    --map-by) [ $# -ge 2 ] || fail "--map-by needs node or slot"; map_by=$2; shift 2 ;;
    --quick) quick=--quick; shift ;;
    --launches) [ $# -ge 2 ] || fail "--launches needs a number"; launches=$2; shift 2 ;;
    --pin) [ $# -ge 2 ] || fail "--pin needs a list of cores"; pin=$2; shift 2 ;;
    --keep-raw) [ $# -ge 2 ] && [ -n "$2" ] || fail "--keep-raw needs a file name prefix"; keep=$2; shift 2 ;;
    --also-raw) [ $# -ge 2 ] && [ -f "$2" ] || fail "--also-raw needs a file of raw measurements"
      also+=(--raw "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) fail "unknown option '$1' (see --help)" ;;
  esac
done
[ -n "$out" ] || fail "--out FILE is required"
case "$np" in
  ''|*[!0-9]*) fail "--np must be a whole number of processes, not '$np'" ;;
esac
[ "${#np}" -le 6 ] && [ "$np" -ge 2 ] || fail "--np must be between 2 and 999999 (a ping-pong needs two processes), not $np"
[ -z "$pin" ] || [[ $pin =~ ^[0-9]{1,4}(-[0-9]{1,4})?(,[0-9]{1,4}(-[0-9]{1,4})?)*$ ]] ||
  fail "--pin must be a list of cores such as 4-11, not '$pin'"
[ -z "$pin" ] || [ -z "$cluster" ] || fail "--pin places processes on this machine's cores: not with --cluster"
case "$map_by" in
  '') ;;
  node|slot) [ -n "$cluster" ] || fail "--map-by places processes on a cluster's hosts: give --cluster" ;;
  *) fail "--map-by must be node (round-robin over the hosts) or slot (blocks of the hosts' slots), not '$map_by'" ;;
esac
[ -n "$launches" ] || { [ -n "$quick" ] && launches=1 || launches=5; }
case "$launches" in
  [1-9]|[1-9][0-9]) ;;
  *) fail "--launches must be a whole number from 1 to 99, not '$launches'" ;;
esac
case "${waiting:-}" in
  ''|busy-poll|yield) ;;
  *) fail "--waiting must be busy-poll or yield, not '$waiting'" ;;
esac
# scripts/cluster.sh run sets the project's MPI environment itself, yielding included.
[ -z "$cluster" ] || [ "${waiting:-yield}" = yield ] ||
  fail "--waiting busy-poll: jobs across a test cluster always yield (scripts/cluster.sh run sets it)"
out_dir=$(dirname -- "$out")
[ -d "$out_dir" ] && [ -w "$out_dir" ] || fail "cannot write $out: no such writable directory"

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ -n "$cluster" ]; then
  [ -x "$ROOT_DIR/scripts/cluster.sh" ] || fail "--cluster needs scripts/cluster.sh, which this checkout lacks"
  # Before building anything: a cluster that is not up (or a name it refuses) is one line.
  refusal=$("$ROOT_DIR/scripts/cluster.sh" status --name "$cluster" 2>&1 >/dev/null) ||
    { refusal=${refusal%%$'\n'*}; fail "${refusal#cluster.sh: }"; }
fi
gather_install_missing
if [ -n "$cluster" ]; then
  waiting=yield
elif [ -z "$waiting" ]; then
  if [ "$(nproc)" -ge "$np" ]; then waiting=busy-poll; else waiting=yield; fi
fi
# The profile predicts the sweep's runs, so it measures under the sweep's benchmark
# settings (scripts/bench.env: the shared-memory eager limit), unless the caller set
# them already.
while IFS='=' read -r key value; do
  [ -n "${!key+set}" ] || export "$key=$value"
done < <(gather_settings "$ROOT_DIR/scripts/bench.env")
if [ "$waiting" = busy-poll ]; then
  export OMPI_MCA_mpi_yield_when_idle=0
else
  export OMPI_MCA_mpi_yield_when_idle=1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# $GATHER_CALIBRATE_EXE names a program built already (the tests' own build).
program=${GATHER_CALIBRATE_EXE:-}
if [ -z "$program" ]; then
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || gather_configure "$BUILD_DIR" openmpi
  cmake --build "$BUILD_DIR" --target gather_calibrate -j4 >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; echo "$name: building gather_calibrate failed" >&2; exit 1; }
  program=$BUILD_DIR/tools/calibrate/gather_calibrate
fi

# $MPIEXEC names the launcher of the library the program was built with (the tests'
# MPICH build); Open MPI's mpirun otherwise.
launcher=${MPIEXEC:-mpirun}
# Open MPI's own eager limit for the transport in use: it bounds the search and
# cross-checks the finding.
mca_limit=
if "$launcher" --version 2>/dev/null | grep -q "Open MPI"; then
  transport=vader
  [ -n "$cluster" ] && transport=tcp
  mca_limit=$(ompi_info --param btl "$transport" --level 9 --parsable 2>/dev/null |
    sed -n "s/^mca:btl:$transport:param:btl_${transport}_eager_limit:value://p" | head -1) || true
fi

echo "$name: measuring on $np processes${cluster:+ of cluster $cluster} ($waiting)" >&2
export OMPI_MCA_btl_vader_backing_directory=$work
limit=600
[ -z "$cluster" ] || limit=1800
# The launch as every tool makes it (gathertools.bench.launch_command): across the cluster
# through cluster.sh run, else the launcher with the ranks pinned to --pin's cores; bounded
# by timeout(1); only rank 0's standard output kept.
launch_options=(--np "$np" --timeout "$limit")
if [ -n "$cluster" ]; then
  map_by=${map_by:-node}
  launch_options+=(--cluster "$cluster" --map-by "$map_by")
else
  launch_options+=(--launcher "$launcher" ${pin:+--pin "$pin"})
fi
mapfile -d '' launch < <(gather_tool gathertools.bench.launch_command "${launch_options[@]}" -- "$program")
[ "${#launch[@]}" -gt 0 ] || { echo "$name: cannot launch $program" >&2; exit 1; }
raws=()
for ((k = 1; k <= launches; k++)); do
  [ "$launches" -eq 1 ] || echo "$name: launch $k of $launches" >&2
  status=0
  # Across delayed links a launch of two levels takes up to ten minutes.
  "${launch[@]}" --raw "$work/raw$k.json" $quick \
    ${mca_limit:+--library-eager-limit "$mca_limit"} || status=$?
  if [ $status -ne 0 ]; then
    [ $status -eq 124 ] && echo "$name: the measurement did not finish in $limit s" >&2
    echo "$name: the measurement failed (exit status $status)" >&2
    exit 1
  fi
  raws+=(--raw "$work/raw$k.json")
  [ -z "$keep" ] || cp "$work/raw$k.json" "$keep-$k.json"
done
raws+=("${also[@]}")
# The cores the processes ran on: this script's, or across a cluster the ranks' cores
# it sets (cluster.sh up --rank-cpus).
cores=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //')
if [ -n "$cluster" ]; then
  rank_cpus=$("$ROOT_DIR/scripts/cluster.sh" status --name "$cluster" 2>/dev/null | sed -n 's/^rank_cpus=//p')
  [ -z "$rank_cpus" ] || [ "$rank_cpus" = any ] || cores=$rank_cpus
fi
gather_tool gathertools.model.fit "${raws[@]}" --out "$out" \
  ${mca_limit:+--mca-eager-limit "$mca_limit"} ${cluster:+--cluster "$cluster"} \
  ${link:+--link "$link"} ${pin:+--pinned "$pin"} ${map_by:+--map-by "$map_by"} \
  --waiting "$waiting" --cores "$cores"
echo "$name: wrote $out" >&2
