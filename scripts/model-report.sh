#!/usr/bin/env bash
# Regenerates docs/model.md, the cost model's validation, with its profiles, CSV and plots
# in docs/model/: calibrates shared memory at 2, 4 and 8 processes, sweeps every
# hand-written routine (and the library's) at the same counts from 1 to 10^6 elements,
# predicts every measured cell from the profile of its process count, and extrapolates
# to an assumed cluster at 64 to 4096 processes. About 25 minutes on 8 free cores.
# The generated blocks of the report are replaced; the text around them is kept.
#
# With --clusters it also calibrates across a test cluster of 8 hosts per link
# profile of docs/network (1 ms delay, 100 Mbit/s; a few minutes each, needs root);
# every profile in docs/model/profile-cluster-*.json is validated against the sweep
# measured across that profile, docs/network/PROFILE/sweep.csv, and against the
# sweeps across more hosts (16 to 128, docs/network/hostsH and mbit100-h16), those
# of the scale at which a step still costs a latency (docs/network/stepcost).
#
# Usage: scripts/model-report.sh [--from-csv] [--repeats N] [--no-pin]
#                                [--clusters [--shaper-cpus LIST] [--rank-cpus LIST] [--prefix P]]
#   --from-csv   measure nothing on shared memory: predict and redraw from the profiles
#                and the sweep CSVs in docs/model/ and docs/network/
#   --repeats N  sweep rounds (default 3)
#   --no-pin     leave the processes unbound; by default the calibration and the sweep
#                run process k on the k-th core of this script's cores (pin-rank.sh),
#                so that both see the same placement
#   --clusters   calibrate across the test cluster profiles (with --from-csv: only that)
#   --shaper-cpus LIST  the cores of the clusters' link shapers, apart from the ranks'
#   --rank-cpus LIST    the cores of the clusters' ranks (as the sweeps across them ran)
#   --prefix P          name the clusters P-PROFILE (default mr)
# Pin it to the cores it may use: taskset -c 4-11 scripts/model-report.sh
# Waiting processes yield the core (setup.sh's setting): on a shared machine a
# busy-polling process that loses its core stalls its partners for a time slice.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

from_csv=0 repeats=3 clusters=0 shaper_cpus=() rank_cpus=() pin=1 prefix=mr
while [ $# -gt 0 ]; do
  case "$1" in
    --from-csv) from_csv=1; shift ;;
    --repeats) [ $# -ge 2 ] || { echo "model-report.sh: --repeats needs a number" >&2; exit 2; }
      repeats=$2; shift 2 ;;
    --clusters) clusters=1; shift ;;
    --no-pin) pin=0; shift ;;
    --shaper-cpus) [ $# -ge 2 ] || { echo "model-report.sh: --shaper-cpus needs a list" >&2; exit 2; }
      shaper_cpus=(--shaper-cpus "$2"); shift 2 ;;
    --rank-cpus) [ $# -ge 2 ] || { echo "model-report.sh: --rank-cpus needs a list" >&2; exit 2; }
      rank_cpus=(--rank-cpus "$2"); shift 2 ;;
    --prefix) [[ ${2:-} =~ ^[a-z][a-z0-9]{0,3}$ ]] ||
        { echo "model-report.sh: --prefix: give 1 to 4 lower-case letters or digits, starting with a letter" >&2; exit 2; }
      prefix=$2; shift 2 ;;
    -h|--help) sed -n '16,28s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "model-report.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [ $clusters = 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "model-report.sh: --clusters needs root (the test cluster makes network namespaces)" >&2
  exit 2
fi
gather_install_missing
[ $clusters = 0 ] || gather_install_missing network
export OMPI_MCA_mpi_yield_when_idle=1
work=$(mktemp -d)
up_name=
cleanup() {
  [ -z "$up_name" ] || "$ROOT_DIR/scripts/cluster.sh" down --name "$up_name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
[ -f "$BUILD_DIR/CMakeCache.txt" ] || gather_configure "$BUILD_DIR" openmpi
cmake --build "$BUILD_DIR" --target gather gather_calibrate gather_predict -j4 \
  >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }

predictor=$BUILD_DIR/tools/model/gather_predict
jobs=$(nproc)   # replays at once: the cores this run may use
docs=$ROOT_DIR/docs
data=$docs/model
mkdir -p "$data"
counts="2 4 8"
sizes=1,10,100,1000,10000,100000,1000000

# The cores this script may use, one per process of the calibration and the sweep.
pinning=()
cores=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //')
[ $pin = 0 ] || [ -z "$cores" ] || pinning=(--pin "$cores")
placement="processes not bound"
[ ${#pinning[@]} = 0 ] || placement="process k pinned to the k-th of cores $cores"

machine() {
  echo "| | |"
  echo "|---|---|"
  echo "| CPU | $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores for this run (of $(nproc --all)) |"
  echo "| MPI | $(mpirun --version 2>/dev/null | head -1), shared memory (vader), $placement, waiting processes yield the core |"
  echo "| Measured | $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown), load average before: $(cut -d' ' -f1-3 /proc/loadavg) |"
}

if [ $from_csv = 0 ]; then
  machine >"$data/machine.md"
  started=$(date +%s)
  # Calibrated before the sweep and again after it, each profile fitted to both
  # calibrations' launches: how fast data moves between two cores here changes
  # over minutes as well as from launch to launch, and the sweep takes a quarter
  # of an hour.
  for p in $counts; do
    "$ROOT_DIR/scripts/calibrate.sh" --np "$p" --waiting yield "${pinning[@]}" \
      --keep-raw "$work/before-p$p" --out "$work/profile-before-p$p.json"
  done
  python3 "$ROOT_DIR/scripts/sweep.py" --gather "$BUILD_DIR/gather" --np 2,4,8 \
    --sizes 1:1000000:10 --repeats "$repeats" "${pinning[@]}" --csv "$data/measured-shm.csv" --quiet
  for p in $counts; do
    before=()
    for raw in "$work/before-p$p"-*.json; do before+=(--also-raw "$raw"); done
    "$ROOT_DIR/scripts/calibrate.sh" --np "$p" --waiting yield "${pinning[@]}" "${before[@]}" \
      --out "$data/profile-shm-p$p.json"
  done
  minutes=$(( ($(date +%s) - started + 30) / 60 ))
  sed -i "\$s/ |\$/, took $minutes min, load average after: $(cut -d' ' -f1-3 /proc/loadavg) |/" "$data/machine.md"
fi

# The cluster profiles: the links of docs/network's sweeps (scripts/network-report.sh),
# 8 hosts, one process per host. Calibrated with --quick (messages up to 1 MiB, about
# 2 minutes a launch at 1 ms per link): at millisecond latencies the full calibration's
# repetitions and 8 MiB messages take several times as long. Three launches, each figure
# their median: one launch's rendezvous tables differ from the next by up to 15 %.
CLUSTER_PROFILES="delay1 mbit100"
declare -A CLUSTER_LINK=([delay1]="--delay 1" [mbit100]="--bandwidth 100")
declare -A CLUSTER_TEXT=([delay1]="1 ms delay per host link, each way"
                         [mbit100]="100 Mbit/s per host link, each way")
if [ $clusters = 1 ]; then
  for profile in $CLUSTER_PROFILES; do
    name=$prefix-$profile
    # shellcheck disable=SC2086
    "$ROOT_DIR/scripts/cluster.sh" up --name "$name" --hosts 8 ${CLUSTER_LINK[$profile]} \
      "${shaper_cpus[@]}" "${rank_cpus[@]}" >"$work/$profile-up.txt" || exit 1
    up_name=$name
    "$ROOT_DIR/scripts/calibrate.sh" --cluster "$name" --np 8 --quick --launches 3 \
      --link "${CLUSTER_TEXT[$profile]}" --out "$data/profile-cluster-$profile.json" || exit 1
    "$ROOT_DIR/scripts/cluster.sh" down --name "$name" >/dev/null
    up_name=
  done
fi
network=()
for profile in $CLUSTER_PROFILES; do
  json=$data/profile-cluster-$profile.json sweep_csv=$docs/network/$profile/sweep.csv
  [ -f "$json" ] && [ -f "$sweep_csv" ] || continue
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$json" --np 8 --sizes "$sizes" --csv "$data/predicted-cluster-$profile.csv"
  network+=(--network "$profile" "$json" "$sweep_csv" "$data/predicted-cluster-$profile.csv")
done

# The extrapolation to more hosts: the sweeps across 16 to 128 hosts, predicted from the
# 8-host profile of their links, within the scale at which a step of the cluster still
# costs one latency (scripts/stepcost.py's limit).
# The step-cost configuration measured in the 100 Mbit/s profile's link settings.
MBIT100_STEPCOST_LABEL="100 Mbit/s, no delay (as mbit100)"
declare -A SCALE_SWEEPS=([delay1]="hosts8 hosts16 hosts32 hosts64 hosts128"
                         [mbit100]="mbit100 mbit100-h16")
scale=()
limit=()
stepcost_csv=$docs/network/stepcost/stepcost.csv
if [ -f "$stepcost_csv" ]; then
  hosts_limit=$(python3 "$ROOT_DIR/scripts/stepcost.py" --from-csv "$stepcost_csv" --print-limit) || exit 1
  [ -z "$hosts_limit" ] || limit=(--limit "$hosts_limit")
  # Bytes through the link shaper (the delay profile's; a bandwidth is the kernel's token
  # bucket): up to how many hosts it keeps up with a step of that many elements.
  bytes_limit=$(python3 "$ROOT_DIR/scripts/stepcost.py" --from-csv "$stepcost_csv" \
    --print-bytes-limit) || exit 1
  read -r bytes_elements bytes_hosts <<<"$bytes_limit"
  [ -z "${bytes_hosts:-}" ] || limit+=(--bytes-limit delay1 "$bytes_elements" "$bytes_hosts")
  # Without a delay a latency is tens of microseconds, and the ranks' cores, not the links,
  # set a step's cost sooner: the 100 Mbit/s profile's own limit, where measured.
  mbit_limit=$(python3 "$ROOT_DIR/scripts/stepcost.py" --from-csv "$stepcost_csv" \
    --print-limit --label "$MBIT100_STEPCOST_LABEL" 2>/dev/null) || mbit_limit=
  [ -z "$mbit_limit" ] || limit+=(--profile-limit mbit100 "$mbit_limit")
fi
for profile in $CLUSTER_PROFILES; do
  json=$data/profile-cluster-$profile.json
  [ -f "$json" ] || continue
  for sweep_name in ${SCALE_SWEEPS[$profile]}; do
    sweep_csv=$docs/network/$sweep_name/sweep.csv
    [ -f "$sweep_csv" ] || continue
    np=$(awk -F, 'NR == 2 { print $4 }' "$sweep_csv")
    sizes_of=$(awk -F, 'NR > 1 { print $5 }' "$sweep_csv" | sort -n -u | paste -sd,)
    python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
      --profile "$json" --np "$np" --sizes "$sizes_of" --csv "$data/predicted-$sweep_name.csv"
    scale+=(--case "$profile" "$json" "$sweep_csv" "$data/predicted-$sweep_name.csv")
  done
done

# Every measured cell, predicted from the profile of its own process count.
: >"$work/predicted.csv"
for p in $counts; do
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$data/profile-shm-p$p.json" --np "$p" --sizes "$sizes" --csv "$work/p$p.csv"
  if [ -s "$work/predicted.csv" ]; then tail -n +2 "$work/p$p.csv"; else cat "$work/p$p.csv"; fi \
    >>"$work/predicted.csv"
done
cp "$work/predicted.csv" "$data/predicted-shm.csv"

# The same cells at 10^6 elements with copies and additions free: the model's time
# for the messages alone, to tell where a routine's modelled time goes.
: >"$work/messages.csv"
for p in $counts; do
  gather_tool gathertools.model.derived messages-only "$data/profile-shm-p$p.json" "$work/free-p$p.json"
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$work/free-p$p.json" --np "$p" --sizes 1000000 --csv "$work/m$p.csv"
  if [ -s "$work/messages.csv" ]; then tail -n +2 "$work/m$p.csv"; else cat "$work/m$p.csv"; fi \
    >>"$work/messages.csv"
done
cp "$work/messages.csv" "$data/predicted-shm-messages-only.csv"

# The extrapolation: 2 us latency and 10 GB/s per link, one process per host, on the
# CPU figures of this machine.
gather_tool gathertools.model.fit --assume-cluster 2,10 \
  --base "$data/profile-shm-p2.json" --out "$data/profile-typical-cluster.json"
extrapolate() {
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$data/profile-typical-cluster.json" --sizes 1,100,10000,1000000 "$@"
}
extrapolate --np 64,256 --csv "$work/x1.csv"
# A 4096-process cell holds a few GiB of schedules while it replays: as many at once as
# the memory carries, 4 GiB each.
big_jobs=$(( $(awk '/^MemAvailable:/ {print int($2 / 4194304)}' /proc/meminfo) ))
[ "$big_jobs" -ge 1 ] || big_jobs=1
[ "$big_jobs" -le "$jobs" ] || big_jobs=$jobs
extrapolate --np 1024,4096 --jobs "$big_jobs" --csv "$work/x2.csv"
{ cat "$work/x1.csv"; tail -n +2 "$work/x2.csv"; } >"$data/predicted-typical-cluster.csv"

gather_tool gathertools.model.model_report --measured "$data/measured-shm.csv" \
  --predicted "$data/predicted-shm.csv" --messages-only "$data/predicted-shm-messages-only.csv" \
  --profiles "$data/profile-shm-p2.json" "$data/profile-shm-p4.json" "$data/profile-shm-p8.json" \
  --extrapolated "$data/predicted-typical-cluster.csv" \
  --cluster-profile "$data/profile-typical-cluster.json" "${network[@]}" \
  --plots "$data" --plot-link model --machine "$data/machine.md" --markdown "$docs/model.md"
if [ ${#scale[@]} -gt 0 ]; then
  gather_tool gathertools.model.scale_report "${scale[@]}" "${limit[@]}" \
    --plots "$data" --plot-link model --markdown "$docs/model.md"
fi
echo "Wrote $docs/model.md and $data/"
