#!/usr/bin/env bash
# Runs one process of an MPI job on a core of its own: the process of local rank k
# (Open MPI's OMPI_COMM_WORLD_LOCAL_RANK, MPICH's MPI_LOCALRANKID) on the k-th core
# of LIST, round robin. Launched as the program: mpirun -np P pin-rank.sh LIST PROGRAM ARGS.
# Unbound processes land on other cores at every launch, and between some cores of
# a machine moving data costs up to three times what it costs between others; a
# measurement and the runs it is to predict then see different machines.
# Open MPI's own binding ignores a taskset mask, hence this.
#
# Usage: scripts/pin-rank.sh LIST PROGRAM [ARGS...]   (LIST as taskset -c: 4-11 or 4,6,8-9)
set -euo pipefail

name=pin-rank.sh
[ $# -ge 2 ] || { echo "$name: usage: $name LIST PROGRAM [ARGS...]" >&2; exit 2; }
list=$1
shift
cores=()
IFS=, read -ra parts <<<"$list"
for part in "${parts[@]}"; do
  if [[ $part =~ ^([0-9]{1,4})-([0-9]{1,4})$ ]] && ((10#${BASH_REMATCH[1]} <= 10#${BASH_REMATCH[2]})); then
    for ((c = 10#${BASH_REMATCH[1]}; c <= 10#${BASH_REMATCH[2]}; c++)); do cores+=("$c"); done
  elif [[ $part =~ ^[0-9]{1,4}$ ]]; then
    cores+=("$((10#$part))")
  else
    echo "$name: '$list' is not a list of cores (such as 4-11 or 4,6,8-9)" >&2
    exit 2
  fi
done
rank=${OMPI_COMM_WORLD_LOCAL_RANK:-${MPI_LOCALRANKID:-}}
[[ $rank =~ ^[0-9]+$ ]] || { echo "$name: no local rank in the environment: not started by mpirun" >&2; exit 2; }
exec taskset -c "${cores[$((rank % ${#cores[@]}))]}" "$@"
