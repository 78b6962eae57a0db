#!/usr/bin/env bash
# Regenerates the tuning report, docs/tuning.md, with every profile's files in
# docs/tuning/PROFILE/ (the library's rules file, env.sh, tuning.csv, tuning.md,
# run.json and the plots): builds the harness, then per profile runs
# scripts/tune.py, on shared memory or across a test cluster it brings up for
# the purpose and takes down again, and draws the report from the profiles'
# tuning.csv and run.json. The generated blocks of the report are replaced; the
# text around them is kept. The cluster profiles need root. Takes about
# 80 minutes (the profiles' budgets).
#
# Usage: scripts/tuning-report.sh [--profile NAME]... [--from-csv] [--cpus LIST]
#                                 [--shaper-cpus LIST] [--budget SECONDS]
#   --profile NAME  tune only this profile (repeatable): shm2, shm4, shm8 (shared
#                   memory, 2, 4 and 8 processes), delay1 and mbit100 (8 hosts, one
#                   process each, 1 ms or 100 Mbit/s per host link); 1 to 10^6 elements
#   --from-csv      measure nothing: redraw the report from docs/tuning/*/
#   --cpus LIST     shared memory: run process k on the k-th core of LIST; clusters:
#                   run the tuner and the cluster's processes on these cores
#   --shaper-cpus LIST  the clusters' link shapers on these cores, apart from the ranks
#   --budget SECONDS    every profile's budget instead of its own (a quicker, coarser report)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ALL_PROFILES="shm2 shm4 shm8 delay1 mbit100"
declare -A PROFILE_NP=([shm2]=2 [shm4]=4 [shm8]=8 [delay1]=8 [mbit100]=8)
# Clusters: hosts and cluster.sh's link options.
declare -A PROFILE_HOSTS=([delay1]=8 [mbit100]=8)
declare -A PROFILE_LINK=([delay1]="--delay 1" [mbit100]="--bandwidth 100")
# Seconds each profile's tuner may measure and validate. A cluster's round of
# launches takes minutes (a call of 10^6 elements seconds), hence its larger one.
declare -A PROFILE_BUDGET=([shm2]=420 [shm4]=420 [shm8]=420 [delay1]=1200 [mbit100]=2400)
# The hand-written routines timed beside the library across a cluster: those
# fastest of the hand-written ones somewhere in docs/network.md (the others take
# up to 30 s a call at 10^6 elements there). On shared memory: all of them.
CLUSTER_ROUTINES=ring,fan,bidir,rec,buck

# --budget is this script's own; the other options are every report script's.
budget= options=()
while [ $# -gt 0 ]; do
  if [ "$1" = --budget ]; then
    [[ ${2:-} =~ ^[1-9][0-9]*$ ]] ||
      { echo "tuning-report: --budget '${2:-}': give whole seconds" >&2; exit 2; }
    budget=$2; shift 2
  else
    options+=("$1"); shift
  fi
done
gather_report_options tuning-report "$ALL_PROFILES" 2,20p "${options[@]}"
if [ -n "$budget" ]; then
  for p in $ALL_PROFILES; do PROFILE_BUDGET[$p]=$budget; done
fi

docs=$ROOT_DIR/docs
out=$docs/tuning
report=$docs/tuning.md
cluster=$ROOT_DIR/scripts/cluster.sh
tune=$ROOT_DIR/scripts/tune.py
gather_report_scratch

if [ $from_csv = 0 ]; then
  gather_install_missing tests
  for p in "${profiles[@]}"; do
    if [ -n "${PROFILE_HOSTS[$p]:-}" ]; then
      [ "$(id -u)" -eq 0 ] || { echo "tuning-report: run as root (profile $p needs a test cluster)" >&2; exit 1; }
      gather_install_missing tests network
      break
    fi
  done
  gather_build_quietly
fi

measure() {
  local profile=$1 dir=$out/$1 name=h18-$1 where=() pin=()
  rm -rf "$dir.partial" && mkdir -p "$dir.partial"
  if [ -n "${PROFILE_HOSTS[$profile]:-}" ]; then
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    # shellcheck disable=SC2086
    "${pin[@]}" "$cluster" up --name "$name" --hosts "${PROFILE_HOSTS[$profile]}" \
      ${PROFILE_LINK[$profile]} "${shaper_cpus[@]}" >"$dir.partial/cluster.txt" || exit 1
    up_name=$name
    where=(--cluster "$name" --routines "$CLUSTER_ROUTINES")
  elif [ -n "$cpus" ]; then
    where=(--pin "$cpus")
  fi
  # From the environment an application has: not the harness's settings (setup.sh).
  gather_without_harness_settings "${pin[@]}" python3 "$tune" --np "${PROFILE_NP[$profile]}" --sizes 1:1000000:10 \
    --gather "$BUILD_DIR/gather" --budget "${PROFILE_BUDGET[$profile]}" --timeout 900 \
    "${where[@]}" --out "$dir.partial" 2>"$work/$profile.log" >"$dir.partial/summary.txt" ||
    { tail -5 "$work/$profile.log" >&2; exit 1; }
  # What the tuner said, without its progress lines.
  grep -v ' elapsed, ' "$work/$profile.log" >"$dir.partial/tune.log" || true
  if [ -n "$up_name" ]; then
    "$cluster" down --name "$up_name" >>"$dir.partial/cluster.txt"
    up_name=
  fi
  # The files name where they were written: they now live in docs/tuning/PROFILE, named
  # from the repository's root (env.sh read there), not from this machine's path to it.
  grep -rl -- "$dir.partial" "$dir.partial" | xargs -r sed -i "s|$dir.partial|${dir#"$ROOT_DIR"/}|g"
  rm -rf "$dir" && mv "$dir.partial" "$dir"
}

if [ $from_csv = 0 ]; then
  for profile in "${profiles[@]}"; do
    echo "tuning-report: tuning $profile (budget ${PROFILE_BUDGET[$profile]} s)" >&2
    measure "$profile"
  done
fi

gather_tool gathertools.report.tuning "$report" "$out" "$ALL_PROFILES" || exit 1
echo "Wrote $report and $out/"
