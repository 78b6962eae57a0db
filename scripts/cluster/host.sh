#!/usr/bin/env bash
# Runs a command on one host of a test cluster of scripts/cluster.sh as on that
# host's own machine: in the host's network namespace, under the host's name
# (a UTS namespace of its own) and with the cluster's /etc/hosts, in a mount
# namespace of its own, so that what it mounts there is seen by it and its
# children only. The machine's own files and mounts stay as they are.
#
# Usage: host.sh STATE HOST [--run] [--cgroup NAME] -- COMMAND...
#   STATE    the cluster's state directory (its hosts file is STATE/hosts)
#   HOST     the host's namespace, which is also its host name
#   --run    an empty /run of its own, showing only STATE of the machine's: sshd
#            insists on its compiled-in /run/sshd
#   --cgroup an empty cgroup tree with one named hierarchy NAME: slurmd always
#            starts its cgroup plugin, and a network namespace's /sys has none
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || { echo "host.sh: usage: host.sh STATE HOST [--run] [--cgroup NAME] -- COMMAND..." >&2; exit 2; }
  exec ip netns exec "$2" unshare --uts --mount --propagation private "$0" --inside "$@"
fi
shift
state=$1 host=$2
shift 2
run=no cgroup=
while [ $# -gt 0 ]; do
  case "$1" in
    --run) run=yes; shift ;;
    --cgroup) cgroup=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "host.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done

hostname "$host"
mount --bind "$state/hosts" /etc/hosts
if [ $run = yes ]; then
  # The state directory lies under /run: keep a handle on it, cover /run, and
  # bind the handle back (mount must not resolve the handle's name, which
  # now leads into the new /run).
  exec 3<"$state"
  mount -t tmpfs -o mode=755 "$host-run" /run
  mkdir -p "$state" /run/sshd
  mount --no-canonicalize --bind /proc/self/fd/3 "$state"
  exec 3<&-
fi
if [ -n "$cgroup" ]; then
  mount -t tmpfs -o mode=755 "$host-cgroup" /sys/fs/cgroup
  mkdir /sys/fs/cgroup/systemd
  mount -t cgroup -o "none,name=$cgroup" "$cgroup" /sys/fs/cgroup/systemd
fi
exec "$@"
