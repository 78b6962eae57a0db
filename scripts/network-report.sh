#!/usr/bin/env bash
# Regenerates the network report, docs/network.md, with a page per profile,
# docs/network/PROFILE.md, and its CSVs and plots in docs/network/PROFILE/:
# builds the harness, then for every link profile brings up a test cluster
# (scripts/cluster.sh), sweeps every routine in both forms and
# the library's collective across it (scripts/sweep.py --cluster) and takes the
# cluster down. The generated blocks of the report are replaced; the text
# around them is kept; the cost of a step by the number of hosts comes from
# docs/network/stepcost/stepcost.csv (scripts/stepcost.py). Needs root (network
# namespaces). Takes one to two hours per profile at 64 hosts and more.
#
# Usage: scripts/network-report.sh [--profile NAME]... [--from-csv] [--cpus LIST]
#                                  [--shaper-cpus LIST]
#   --profile NAME  measure only this profile (repeatable): unshaped, delay1,
#                   mbit100 (8 ranks on 8 hosts, 1 to 10^6 elements), hosts8,
#                   hosts16, hosts32, hosts64, hosts128 (one rank per host, 1 ms per
#                   link, 1 to 10^3 elements, 10^4 up to 32 hosts) and mbit100-h16
#                   (16 hosts at 100 Mbit/s, 10^3 to 10^5)
#   --prefix P      name the clusters P-PROFILE (default nr)
#   --from-csv      measure nothing: redraw the report from docs/network/*/sweep.csv
#   --cpus LIST     run the clusters' ranks (and their launcher) on these cores
#   --shaper-cpus LIST  and the link shaper (delay) on these, apart from the ranks
# The profile table and every sweep's CSV say where ranks and shaper ran and the
# machine's load; docs/network.md says which cells lie within the cluster's scale.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# name: hosts, ranks, cluster.sh options, then sweeps as "SIZES ITERATIONS ROUNDS".
declare -A PROFILE_HOSTS=([unshaped]=8 [delay1]=8 [mbit100]=8 [hosts8]=8 [hosts16]=16 [hosts32]=32
                          [hosts64]=64 [hosts128]=128 [mbit100-h16]=16)
declare -A PROFILE_LINK=([unshaped]="" [delay1]="--delay 1" [mbit100]="--bandwidth 100"
                         [hosts8]="--delay 1" [hosts16]="--delay 1" [hosts32]="--delay 1" [hosts64]="--delay 1"
                         [hosts128]="--delay 1" [mbit100-h16]="--bandwidth 100")
declare -A PROFILE_SWEEPS=(
  [unshaped]="1,10,100,1000:10:2 10000,100000:5:2 1000000:2:1"
  [delay1]="1,10,100,1000:10:2 10000,100000:3:1 1000000:1:1"
  [mbit100]="1,10,100,1000:10:1 10000,100000:2:1 1000000:1:1"
  [hosts8]="1,10,100,1000:5:3 10000:3:3"
  [hosts16]="1,10,100,1000:5:3 10000:3:3"
  [hosts32]="1,10,100,1000:5:3 10000:3:3"
  [hosts64]="1,10,100,1000:5:3"
  [hosts128]="1,10,100,1000:5:3"
  [mbit100-h16]="1000,10000,100000:3:3")
declare -A PROFILE_TITLES=([unshaped]="No shaping" [delay1]="1 ms delay per host link"
  [mbit100]="100 Mbit/s per host link" [hosts8]="8 hosts, 1 ms delay per host link, as at 16 to 128"
  [hosts16]="16 hosts, 1 ms delay per host link"
  [hosts32]="32 hosts, 1 ms delay per host link" [hosts64]="64 hosts, 1 ms delay per host link"
  [hosts128]="128 hosts, 1 ms delay per host link"
  [mbit100-h16]="16 hosts, 100 Mbit/s per host link")
ALL_PROFILES="unshaped delay1 mbit100 hosts8 hosts16 hosts32 hosts64 hosts128 mbit100-h16"

profiles=() from_csv=0 cpus= shaper_cpus=() rank_cpus=() prefix=nr
while [ $# -gt 0 ]; do
  case "$1" in
    --profile)
      [ -n "${PROFILE_HOSTS[${2:-}]:-}" ] || { echo "network-report: unknown profile '${2:-}' (choose from $ALL_PROFILES)" >&2; exit 1; }
      profiles+=("$2"); shift 2 ;;
    --from-csv) from_csv=1; shift ;;
    --prefix)
      [[ ${2:-} =~ ^[a-z][a-z0-9]{0,3}$ ]] || { echo "network-report: --prefix: give 1 to 4 lower-case letters or digits, starting with a letter" >&2; exit 1; }
      prefix=$2; shift 2 ;;
    --cpus) cpus=${2:?--cpus needs a list}; rank_cpus=(--rank-cpus "$cpus"); shift 2 ;;
    --shaper-cpus) shaper_cpus=(--shaper-cpus "${2:?--shaper-cpus needs a list}"); shift 2 ;;
    -h|--help) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "network-report: unknown argument '$1' (see --help)" >&2; exit 1 ;;
  esac
done
[ ${#profiles[@]} -gt 0 ] || read -r -a profiles <<<"$ALL_PROFILES"

docs=$ROOT_DIR/docs
out=$docs/network
report=$docs/network.md
cluster=$ROOT_DIR/scripts/cluster.sh
sweep=$ROOT_DIR/scripts/sweep.py
work=$(mktemp -d)
up_name=
cleanup() {
  [ -n "$up_name" ] && "$cluster" down --name "$up_name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ $from_csv = 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "network-report: run as root (the test cluster needs it)" >&2; exit 1; }
  gather_install_missing network
  gather_build >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
fi

measure() {
  local profile=$1 dir=$out/$1 name=$prefix-$1 plan sizes iterations rounds k=0 before
  mkdir -p "$dir"
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  # The cluster places the ranks (and their launcher) and the shaper; every row
  # of the sweep's CSV says where they ran and the load around its cell.
  # shellcheck disable=SC2086
  "$cluster" up --name "$name" --hosts "${PROFILE_HOSTS[$profile]}" \
    ${PROFILE_LINK[$profile]} "${shaper_cpus[@]}" "${rank_cpus[@]}" >"$dir/cluster.txt" || exit 1
  up_name=$name
  for plan in ${PROFILE_SWEEPS[$profile]}; do
    IFS=: read -r sizes iterations rounds <<<"$plan"
    k=$((k + 1))
    python3 "$sweep" --cluster "$name" --gather "$BUILD_DIR/gather" \
      --np "${PROFILE_HOSTS[$profile]}" --sizes "$sizes" --iterations "$iterations" \
      --repeats "$rounds" --timeout 900 --csv "$work/$profile-$k.csv" --quiet || exit 1
  done
  "$cluster" down --name "$name" >>"$dir/cluster.txt"
  up_name=
  { head -1 "$work/$profile-1.csv"; for f in "$work/$profile"-*.csv; do tail -n +2 "$f"; done; } \
    >"$dir/sweep.csv"
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ranks on cores ${cpus:-any}, commit $(git -C "$ROOT_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown), load average before: $before, after: $(cut -d' ' -f1-3 /proc/loadavg)" \
    >"$dir/measured.txt"
}

if [ $from_csv = 0 ]; then
  for profile in "${profiles[@]}"; do
    echo "network-report: measuring $profile" >&2
    measure "$profile"
  done
fi

# Tables and plots per profile, from the CSVs.
for profile in $ALL_PROFILES; do
  dir=$out/$profile
  [ -f "$dir/sweep.csv" ] || continue
  # The headroom to the bounds of docs/model's profile of the same hosts and link, with
  # the tuned library of docs/tuning where the tuner ran on that profile.
  tuned=()
  [ -f "$docs/tuning/$profile/tuning.csv" ] && tuned=(--tuned "$docs/tuning/$profile/tuning.csv")
  python3 "$sweep" --from-csv "$dir/sweep.csv" --plots "$dir" --plot-link "$profile" \
    --markdown "$work/$profile.md" --quiet --profile "$docs/model" "${tuned[@]}" || exit 1
done

# The cost of a step by the number of hosts (scripts/stepcost.py).
stepcost_dir=$out/stepcost
if [ -f "$stepcost_dir/stepcost.csv" ]; then
  python3 "$ROOT_DIR/scripts/stepcost.py" --from-csv "$stepcost_dir/stepcost.csv" \
    --markdown "$work/stepcost.md" --plot "$stepcost_dir/step-cost.png" >/dev/null || exit 1
fi

titles=$(for p in $ALL_PROFILES; do echo "$p=${PROFILE_TITLES[$p]}"; done)
gather_tool gathertools.report.network "$report" "$out" "$work" "$ALL_PROFILES" "$titles" || exit 1
echo "Wrote $report and $out/"
