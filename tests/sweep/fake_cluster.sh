#!/bin/sh
# Stands in for scripts/cluster.sh in the sweep tests. status --name NAME
# prints the profile of a 4-host cluster with 1 ms per link, its ranks on
# cores 0-11 and its shaper on 12-14 (NAME "down" is not up); run --name NAME
# [--rank-cpus LIST] -np P PROGRAM... logs NAME (and LIST) to $FAKE_CLUSTER_LOG
# and hands the job to the fake launcher.
command=$1 name=$3
shift 3
case "$command:$name" in
  status:down) echo "cluster.sh: cluster 'down' is not up (scripts/cluster.sh up --name down makes it)" >&2; exit 1 ;;
  status:*)
    printf '%s\n' "name=$name" hosts=4 delay_ms=1 jitter_ms=0 bandwidth_mbit=100 loss_pct=0 \
      rtt_ms=4.62 shaper_cpus=12-14 rank_cpus=0-11 "host=$name-h1 10.73.0.1" shapers_running=1/1 ;;
  run:*)
    if [ "$1" = --rank-cpus ]; then
      name="$name $2"
      shift 2
    fi
    echo "$name" >>"$FAKE_CLUSTER_LOG"
    exec python3 "$(dirname "$0")/fake_mpirun.py" "$@" ;;
esac
