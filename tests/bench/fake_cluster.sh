#!/bin/sh
# Stands in for scripts/cluster.sh in the sweep tests. status --name NAME
# prints the profile of a 4-host cluster with 1 ms per link, 2 slots per host,
# its ranks on cores 0-11 and its shaper on 12-14, and sshd and Slurm running
# (NAME "down" is not up; NAME "bare" runs neither sshd nor Slurm); run --name
# NAME [--map-by MAP] [--mpi MPI] [--rank-cpus LIST] -np P PROGRAM... logs "run
# NAME [MAP] [MPI] [LIST]" (MAP unless it is node, the default) to
# $FAKE_CLUSTER_LOG and hands the job to the fake launcher; shell
# --name NAME -- COMMAND... logs "shell NAME" and runs COMMAND.
command=$1 name=$3
shift 3
case "$command:$name" in
  status:down) echo "cluster.sh: cluster 'down' is not up (scripts/cluster.sh up --name down makes it)" >&2; exit 1 ;;
  status:*)
    services=yes
    [ "$name" = bare ] && services=no
    printf '%s\n' "name=$name" hosts=4 delay_ms=1 jitter_ms=0 bandwidth_mbit=100 loss_pct=0 \
      rtt_ms=4.62 slots=2 "ssh=$services" "slurm=$services" shaper_cpus=12-14 rank_cpus=0-11 \
      "host=$name-h1 10.73.0.1" shapers_running=1/1 ;;
  run:*)
    mpi= cpus= map=
    if [ "$1" = --map-by ]; then [ "$2" = node ] || map=" $2"; shift 2; fi
    if [ "$1" = --mpi ]; then mpi=" $2"; shift 2; fi
    if [ "$1" = --rank-cpus ]; then cpus=" $2"; shift 2; fi
    echo "run $name$map$mpi$cpus" >>"$FAKE_CLUSTER_LOG"
    exec python3 "$(dirname "$0")/fake_mpirun.py" "$@" ;;
  shell:*)
    [ "$1" = -- ] && shift
    echo "shell $name" >>"$FAKE_CLUSTER_LOG"
    exec "$@" ;;
esac
