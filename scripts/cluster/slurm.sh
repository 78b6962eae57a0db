# Slurm across a test cluster, sourced by scripts/cluster.sh (up --slurm): one
# munged for the whole cluster, slurmctld on host 1 and a slurmd on every host,
# each node named after its host, with a configuration written for this
# cluster only. The machine's /etc/slurm and /etc/munge are never read or written.
#
#   STATE/munge/                munged's key, socket, pid file and log
#   STATE/slurm/slurm.conf      the configuration (SLURM_CONF in `cluster.sh shell`)
#   STATE/slurm/ctld/           slurmctld's state, with its pid file and log
#   STATE/slurm/NODE/           a slurmd's spool, pid file, log and the jobs' TmpFS
#
# Uses cluster.sh's state, name, hosts, slots, host_ns, host_ip, host_run and
# record_daemon.

slurm_conf() { echo "$state/slurm/slurm.conf"; }

slurm_write_conf() {
  local dir=$state/slurm i
  cat <<EOF
# Slurm for test cluster $name of scripts/cluster.sh: every path under $state.
ClusterName=$name
SlurmctldHost=$(host_ns 1)($(host_ip 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$state/munge/munge.socket
StateSaveLocation=$dir/ctld
SlurmctldPidFile=$dir/ctld/slurmctld.pid
SlurmctldLogFile=$dir/ctld/slurmctld.log
SlurmdSpoolDir=$dir/%n
SlurmdPidFile=$dir/%n/slurmd.pid
SlurmdLogFile=$dir/%n/slurmd.log
# Each node's own temporary directory: PMIx's server directories are named by
# job and step only, and the hosts share the machine's /tmp.
TmpFS=$dir/%n/tmp
PlugStackConfig=$dir/plugstack.conf
MailProg=/bin/true
# The hosts are namespaces sharing the machine's cores: no cgroups, no
# binding, no accounting; a node has the CPUs it is configured with.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
# Open MPI's ranks start under srun through PMIx; a rank that dies ends its
# step at once, its other tasks 2 s after their TERM.
MpiDefault=pmix
KillOnBadExit=1
KillWait=2
ReturnToService=2
EOF
  for i in $(seq "$hosts"); do
    echo "NodeName=$(host_ns "$i") NodeAddr=$(host_ip "$i") CPUs=$slots State=UNKNOWN"
  done
  echo "PartitionName=hosts Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
}

# munged, slurmctld, the slurmds; returns once every node is idle.
slurm_up() {
  local munge=$state/munge dir=$state/slurm i ns
  mkdir -p "$munge" "$dir/ctld" || return 1
  # munged refuses a socket directory others cannot enter.
  chmod 755 "$munge"
  mungekey --create --keyfile="$munge/munge.key" || return 1
  slurm_write_conf >"$(slurm_conf)" || return 1
  : >"$dir/plugstack.conf"
  host_run 1 -- "$(command -v munged)" --key-file="$munge/munge.key" --socket="$munge/munge.socket" \
    --pid-file="$munge/munged.pid" --log-file="$munge/munged.log" --seed-file="$munge/munged.seed" \
    </dev/null >/dev/null 2>"$munge/start.err" 3>&- &&
    record_daemon "$munge/munged.pid" ||
    { echo "munged did not start: $(cat "$munge/start.err" "$munge/munged.log" 2>/dev/null | grep -m1 -i -E 'error|fatal')" >&2; return 1; }
  host_run 1 -- "$(command -v slurmctld)" -f "$(slurm_conf)" </dev/null >/dev/null 2>"$dir/ctld/start.err" 3>&- &&
    record_daemon "$dir/ctld/slurmctld.pid" ||
    { echo "slurmctld did not start: $(slurm_first_error "$dir/ctld/start.err" "$dir/ctld/slurmctld.log")" >&2; return 1; }
  for i in $(seq "$hosts"); do
    ns=$(host_ns "$i")
    mkdir -p "$dir/$ns/tmp" || return 1
    host_run "$i" --cgroup "gather-$name" -- "$(command -v slurmd)" -f "$(slurm_conf)" -N "$ns" \
      </dev/null >/dev/null 2>"$dir/$ns/start.err" 3>&- &&
      record_daemon "$dir/$ns/slurmd.pid" ||
      { echo "slurmd on $ns did not start: $(slurm_first_error "$dir/$ns/start.err" "$dir/$ns/slurmd.log")" >&2; return 1; }
  done
  slurm_wait_idle
}

# The first error in the files named, for a one-line cause (Slurm's log lines
# lose their time stamp).
slurm_first_error() {
  cat "$@" 2>/dev/null | grep -m1 -i -E 'error|fatal|denied|not found' | sed 's/^\[[^]]*\] //'
}

# Every node registered and idle: sinfo every 0.2 s, 30 s at most.
slurm_wait_idle() {
  local deadline idle=0
  deadline=$(($(date +%s) + 30))
  while :; do
    idle=$(host_run 1 -- env SLURM_CONF="$(slurm_conf)" sinfo --noheader --responding \
      --states=idle --format=%D 2>/dev/null </dev/null | awk '{ n += $1 } END { print n + 0 }')
    [ "$idle" -ge "$hosts" ] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "only $idle of $hosts Slurm nodes became idle in 30 s: $(slurm_first_error "$state/slurm/ctld/slurmctld.log")" >&2
      return 1
    fi
    sleep 0.2
  done
}

# The environment lines of `cluster.sh shell` when the cluster runs Slurm.
slurm_shell_env() {
  [ -f "$(slurm_conf)" ] || return 0
  echo "SLURM_CONF=$(slurm_conf)"
}
