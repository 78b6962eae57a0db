#!/bin/sh
# Open MPI's remote-shell agent for scripts/cluster.sh: called as
# `rsh-agent.sh HOST COMMAND...` where ssh would be, it runs COMMAND (a shell
# command line, as ssh would pass it) inside HOST's network namespace.
# HOST is a host's address from the cluster's hostfile.
set -eu
host=$1
shift
case "$host" in
  "$GATHER_CLUSTER_SUBNET".*) index=${host##*.} ;;
  *) echo "rsh-agent.sh: $host is not a host of cluster $GATHER_CLUSTER_NAME" >&2; exit 1 ;;
esac
# All hosts share the machine's host name: a session directory per host
# keeps their daemons apart.
OMPI_MCA_orte_tmpdir_base=$GATHER_CLUSTER_DIR/tmp/h$index
export OMPI_MCA_orte_tmpdir_base
exec ip netns exec "$GATHER_CLUSTER_NAME-h$index" sh -c "$*"
