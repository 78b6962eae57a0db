#!/usr/bin/env bash
# Regenerates the layout check of docs/model.md ("Several processes per host"): across
# test clusters of several processes per host, placed round-robin (--map-by node) or in
# blocks (--map-by slot), it calibrates two-level profiles of 8 hosts x 2 processes (1 ms
# per link, and 100 Mbit/s), sweeps every routine in both forms and the library on each
# layout, predicts every measured cell from the profile of its links, and predicts a
# what-if of 16 nodes x 64 processes in both placements. Needs root; about an hour and a
# half. The generated blocks of the report are replaced; the text around them is kept.
#
# Usage: scripts/layout-report.sh [--from-csv] [--layout NAME]... [--rank-cpus LIST]
#                                 [--shaper-cpus LIST] [--prefix P]
#   --from-csv      measure nothing: predict and redraw from docs/model/layouts/*/sweep.csv
#                   and docs/model/profile-layout-*.json
#   --layout NAME   measure only this layout (repeatable; see LAYOUTS below)
#   --rank-cpus LIST, --shaper-cpus LIST  the cores of the clusters' ranks and shapers
#                   (default 8-12 and 13-14: a step over delayed links then costs a
#                   latency up to 64 hosts, docs/network.md)
#   --prefix P      name the clusters P-LAYOUT (default lr)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# name: link, hosts, slots (processes per host), placement, sweeps "SIZES:ITERATIONS:ROUNDS".
declare -A LINK=([d1]="--delay 1" [m100]="--bandwidth 100")
declare -A LAUNCHES=([d1]=3 [m100]=1)
declare -A LINK_TEXT=([d1]="1 ms per link" [m100]="100 Mbit/s per link")
declare -A PROFILE_OF=([d1]=delay1 [m100]=mbit100)
declare -A SWEEPS=([d1]="1,10,100,1000:5:3 10000:3:3" [m100]="1000,10000,100000:3:2")
# 32 ranks on 16 hosts: two rounds at 10^4 elements (as measured, for time).
declare -A LAYOUT_SWEEPS=([d1-16x2-node]="1,10,100,1000:5:3 10000:3:2"
                          [d1-16x2-slot]="1,10,100,1000:5:3 10000:3:2")
LAYOUTS="d1-8x2-node d1-8x4-node d1-8x4-slot d1-16x2-node d1-16x2-slot m100-8x2-node"

from_csv=0 chosen=() rank_cpus=8-12 shaper_cpus=13-14 prefix=lr
while [ $# -gt 0 ]; do
  case "$1" in
    --from-csv) from_csv=1; shift ;;
    --layout) [[ " $LAYOUTS " == *" ${2:-} "* ]] ||
        { echo "layout-report.sh: unknown layout '${2:-}' (choose from $LAYOUTS)" >&2; exit 2; }
      chosen+=("$2"); shift 2 ;;
    --rank-cpus) rank_cpus=${2:?--rank-cpus needs a list}; shift 2 ;;
    --shaper-cpus) shaper_cpus=${2:?--shaper-cpus needs a list}; shift 2 ;;
    --prefix) [[ ${2:-} =~ ^[a-z][a-z0-9]{0,3}$ ]] ||
        { echo "layout-report.sh: --prefix: give 1 to 4 lower-case letters or digits, starting with a letter" >&2; exit 2; }
      prefix=$2; shift 2 ;;
    -h|--help) sed -n '11,18s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "layout-report.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#chosen[@]} -gt 0 ] || read -r -a chosen <<<"$LAYOUTS"

docs=$ROOT_DIR/docs
data=$docs/model
layouts=$data/layouts
cluster=$ROOT_DIR/scripts/cluster.sh
gather_report_scratch
mkdir -p "$layouts"

up() {  # up NAME LINK HOSTS SLOTS
  # shellcheck disable=SC2086
  "$cluster" up --name "$1" --hosts "$3" $2 --slots "$4" --rank-cpus "$rank_cpus" \
    --shaper-cpus "$shaper_cpus"
  up_name=$1
}
down() { "$cluster" down --name "$up_name"; up_name=; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

if [ $from_csv = 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "layout-report.sh: run as root (the test cluster needs it)" >&2; exit 1; }
  gather_install_missing network
  gather_build_quietly
  # One calibration per link: 8 hosts x 2 processes, round-robin.
  for link in $(printf '%s\n' "${chosen[@]}" | cut -d- -f1 | sort -u); do
    profile=$data/profile-layout-8x2-${PROFILE_OF[$link]}.json
    before=$(load)
    up "$prefix-cal-$link" "${LINK[$link]}" 8 2 >"$work/cal-$link.txt"
    "$ROOT_DIR/scripts/calibrate.sh" --cluster "$up_name" --np 16 --quick --launches "${LAUNCHES[$link]}" \
      --map-by node --link "${LINK_TEXT[$link]}" --out "$profile"
    down >/dev/null
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), 8 hosts x 2, ranks on cores $rank_cpus, shaper on $shaper_cpus, load before: $before, after: $(load)" \
      >"$layouts/calibration-${PROFILE_OF[$link]}-measured.txt"
  done
  for layout in "${chosen[@]}"; do
    IFS=- read -r link shape map <<<"$layout"
    hosts=${shape%x*} slots=${shape#*x}
    dir=$layouts/$layout
    mkdir -p "$dir"
    before=$(load)
    up "$prefix-$layout" "${LINK[$link]}" "$hosts" "$slots" >"$dir/cluster.txt"
    k=0
    for plan in ${LAYOUT_SWEEPS[$layout]:-${SWEEPS[$link]}}; do
      IFS=: read -r sizes iterations rounds <<<"$plan"
      k=$((k + 1))
      python3 "$ROOT_DIR/scripts/sweep.py" --cluster "$up_name" --map-by "$map" \
        --gather "$BUILD_DIR/gather" --np $((hosts * slots)) --sizes "$sizes" \
        --iterations "$iterations" --repeats "$rounds" --timeout 900 \
        --csv "$work/$layout-$k.csv" --quiet
    done
    # The shaper's counters over the whole sweep: how many frames it passed late.
    "$cluster" status --name "$up_name" | grep '^shaper_' | sed 's/^/end_/' >>"$dir/cluster.txt"
    down >>"$dir/cluster.txt"
    { head -1 "$work/$layout-1.csv"; for f in "$work/$layout"-*.csv; do tail -n +2 "$f"; done; } \
      >"$dir/sweep.csv"
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ranks on cores $rank_cpus, shaper on $shaper_cpus, map-by $map, commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown), load average before: $before, after: $(load)" \
      >"$dir/measured.txt"
  done
fi

predictor=$BUILD_DIR/tools/model/gather_predict
[ -x "$predictor" ] || cmake --build "$BUILD_DIR" --target gather_predict -j4 >/dev/null
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
report=()
for layout in $LAYOUTS; do
  sweep_csv=$layouts/$layout/sweep.csv
  [ -f "$sweep_csv" ] || continue
  IFS=- read -r link shape map <<<"$layout"
  profile=$data/profile-layout-8x2-${PROFILE_OF[$link]}.json
  [ -f "$profile" ] || { echo "layout-report.sh: $layout: no $profile" >&2; exit 1; }
  np=$(awk -F, 'NR == 2 { print $4 }' "$sweep_csv")
  sizes=$(awk -F, 'NR > 1 { print $5 }' "$sweep_csv" | sort -n -u | paste -sd,)
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$profile" --np "$np" --sizes "$sizes" --ranks-per-host "${shape#*x}" \
    --map-by "$map" --csv "$layouts/$layout/predicted.csv"
  title="${LINK_TEXT[$link]}, ${shape%x*} hosts x ${shape#*x}, $([ "$map" = node ] && echo round-robin || echo blocks)"
  report+=(--layout "$layout" "$title" "$sweep_csv" "$layouts/$layout/predicted.csv")
  # The one-level model the layouts were predicted with before: every pair as two hosts.
  one_level=$data/profile-cluster-${PROFILE_OF[$link]}.json
  if [ -f "$one_level" ]; then
    python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
      --profile "$one_level" --np "$np" --sizes "$sizes" --ranks-per-host "${shape#*x}" \
      --map-by "$map" --csv "$layouts/$layout/predicted-one-level.csv"
    report+=(--baseline "$layout" "$layouts/$layout/predicted-one-level.csv")
  fi
done

# What if: 16 nodes of 64 processes, links of the assumed cluster (2 us, 10 GB/s),
# inside a node this machine's shared memory at 8 processes, in both placements.
gather_tool gathertools.model.derived layout-what-if "$data/profile-typical-cluster.json" \
  "$data/profile-shm-p8.json" "$data/profile-layout-what-if.json"
what_if=()
for map in node slot; do
  python3 "$ROOT_DIR/scripts/predict.py" --predictor "$predictor" --quiet --jobs "$jobs" \
    --profile "$data/profile-layout-what-if.json" --np 1024 --sizes 1,100,10000,1000000 \
    --ranks-per-host 64 --map-by "$map" --csv "$data/predicted-layout-what-if-$map.csv"
  what_if+=(--what-if "$data/predicted-layout-what-if-$map.csv"
            "16 nodes x 64, $([ "$map" = node ] && echo round-robin || echo blocks)")
done

gather_tool gathertools.model.layout_report "${report[@]}" "${what_if[@]}" \
  --plots "$data" --plot-link model --markdown "$docs/model.md"
echo "Wrote $docs/model.md and $data/"
