#!/usr/bin/env bash
# A test cluster on this machine: H hosts, each a network namespace, joined by
# veth links to a bridge in a switch namespace of their own, optionally shaped
# per host link: delay, jitter and loss by the project's link shaper
# (tools/shaper, one process for all links, in the switch namespace: this
# kernel has no netem), bandwidth by the kernel's token bucket (tc tbf) at both
# ends of the link.
# run starts MPI jobs across the hosts over TCP; its launcher reaches each host
# with `ip netns exec` (scripts/cluster/rsh-agent.sh). With --ssh and --slurm
# the hosts also run the launchers of a real cluster (sshd; munged, slurmctld
# and slurmd: scripts/cluster/ssh.sh, slurm.sh), which shell reaches as from a
# login node.
#
# Usage:
#   scripts/cluster.sh up [--hosts H] [--delay MS] [--jitter MS] [--bandwidth MBIT]
#                         [--loss PCT] [--shaper-cpus LIST] [--rank-cpus LIST]
#                         [--waiting yield|sleep] [--ssh] [--slurm] [--slots S]
#                         [--name NAME]
#   scripts/cluster.sh run [--name NAME] [--mpi openmpi|mpich] [--rank-cpus LIST]
#                          [--waiting yield|sleep] [--map-by node|slot]
#                          -np P [--] PROGRAM ARGS...
#   scripts/cluster.sh shell [--name NAME] [-- COMMAND...]
#   scripts/cluster.sh status [--name NAME]
#   scripts/cluster.sh down [--name NAME]
#
#   --hosts      hosts, 1 to 250 (default 4)
#   --delay      milliseconds added to each host link, each way (a message between
#                two hosts crosses two links); --jitter adds up to MS more at random
#   --bandwidth  Mbit/s of each host link, each way (default: not limited)
#   --loss       percent of packets dropped on each host link, each way
#   --shaper-cpus  cores for the shaping processes (taskset -c LIST): keep them
#                apart from the ranks' cores, or spinning ranks slow the links
#   --rank-cpus  cores for the processes of every job run starts (its launcher,
#                daemons and ranks; run --rank-cpus overrides it for one job)
#   --waiting    how a waiting Open MPI rank waits: yield (default: it stays
#                runnable) or sleep (tools/ompi_idle, for far more ranks than
#                cores); run --waiting overrides it for one job
#   --ssh        an sshd on every host, with keys made for this cluster
#   --slurm      a Slurm cluster: a node per host, slurmctld on host 1
#   --slots      processes per host in the hostfile, and CPUs of each Slurm
#                node (default 2)
#   --name       cluster name, the prefix of everything made (default gather)
#   --map-by     run's placement of ranks: node (default) deals them round-robin
#                over the hosts (rank r on host r mod H + 1), slot fills each host
#                with --slots ranks before the next (rank r on host r / S + 1)
# run places ranks by --map-by over the hosts, on the ranks' cores, and exits
# with the job's status; --mpi mpich launches with MPICH over UCX's TCP
# transport, through $MPIEXEC if it is MPICH's launcher, else
# build-mpich/mpiexec-yield, else mpiexec.mpich.
# shell runs COMMAND (default: an interactive shell) on host 1 as on a login
# node, in the current directory, with $GATHER_HOSTFILE (Open MPI's format) and
# $GATHER_HOSTFILE_MPICH, ssh using the cluster's key (--ssh) and $SLURM_CONF
# (--slurm).
# Everything up makes is recorded under /run/gather-cluster/NAME; down removes
# exactly that, by PID and by name, also after a failed up. Needs root.
set -uo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
AGENT=$SCRIPT_DIR/cluster/rsh-agent.sh
HOST=$SCRIPT_DIR/cluster/host.sh
STATE_ROOT=/run/gather-cluster
MAX_HOSTS=250
SUBNET=10.73.0          # host i is $SUBNET.i, inside the cluster's namespaces only
PING_COUNT=5

die() { echo "cluster.sh: $*" >&2; exit 1; }
usage() { sed -n '14,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

number() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; }

# ---------------------------------------------------------------- arguments

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  up|run|shell|status|down) ;;
  -h|--help) sed -n '2,55p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") die "no command given (up, run, shell, status or down; --help shows the options)" ;;
  *) die "unknown command '$command' (up, run, shell, status or down)" ;;
esac

name=gather hosts=4 delay=0 jitter=0 bandwidth=0 loss=0 np= shaper_cpus= rank_cpus= waiting=
with_ssh=no with_slurm=no slots=2 mpi=openmpi map_by=node
program=()
while [ $# -gt 0 ]; do
  option=$1
  if [ "$command" = run ] && [ -n "$np" ] && [[ $option != --name && $option != --mpi && $option != --rank-cpus && $option != --waiting && $option != --map-by ]]; then
    [ "$option" = -- ] && shift
    program=("$@")
    break
  fi
  if [ "$command" = shell ] && [ "$option" = -- ]; then
    shift
    program=("$@")
    break
  fi
  case "$command:$option" in
    *:--name|up:--hosts|up:--delay|up:--jitter|up:--bandwidth|up:--loss|up:--shaper-cpus|up:--slots|up:--rank-cpus|up:--waiting|run:-np|run:--mpi|run:--rank-cpus|run:--waiting|run:--map-by)
      [ $# -ge 2 ] || die "$option needs a value"
      value=$2
      shift 2 ;;
    up:--ssh) with_ssh=yes; shift; continue ;;
    up:--slurm) with_slurm=yes; shift; continue ;;
    *:-h|*:--help) usage; exit 0 ;;
    *) die "unknown option '$option' for $command" ;;
  esac
  case "$option" in
    --name)
      [[ $value =~ ^[a-z][a-z0-9-]{0,15}$ ]] ||
        die "--name '$value': use 1 to 16 lower-case letters, digits or '-', starting with a letter"
      name=$value ;;
    --hosts)
      [[ $value =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] && [ "$value" -le $MAX_HOSTS ] ||
        die "--hosts '$value': give a whole number from 1 to $MAX_HOSTS"
      hosts=$((10#$value)) ;;
    --delay|--jitter)
      number "$value" || die "$option '$value': give a non-negative number of milliseconds"
      printf -v "${option#--}" '%s' "$value" ;;
    --bandwidth)
      number "$value" && [ "$(awk -v b="$value" 'BEGIN { print (b * 125000 >= 1) }')" = 1 ] ||
        die "--bandwidth '$value': give a positive number of Mbit/s"
      bandwidth=$value ;;
    --loss)
      number "$value" && [ "$(awk -v l="$value" 'BEGIN { print (l <= 100) }')" = 1 ] ||
        die "--loss '$value': give a percentage from 0 to 100"
      loss=$value ;;
    --shaper-cpus|--rank-cpus)
      [[ $value =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] && taskset -c "$value" true 2>/dev/null ||
        die "$option '$value': give cores of this machine as taskset -c takes them (e.g. 2-3)"
      value_of=${option#--}
      printf -v "${value_of%-cpus}_cpus" '%s' "$value" ;;
    --slots)
      [[ $value =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] && [ "$value" -le 1024 ] ||
        die "--slots '$value': give a whole number of processes per host from 1 to 1024"
      slots=$((10#$value)) ;;
    -np)
      [[ $value =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] ||
        die "-np '$value': give a whole number of processes of at least 1"
      np=$((10#$value)) ;;
    --waiting)
      case "$value" in
        yield|sleep) waiting=$value ;;
        *) die "--waiting '$value': give yield or sleep" ;;
      esac ;;
    --map-by)
      # A usage error like the sweep's: one line, exit status 2.
      case "$value" in
        node|slot) map_by=$value ;;
        *) echo "cluster.sh: --map-by '$value': give node (round-robin over the hosts) or slot (blocks of --slots per host)" >&2
           exit 2 ;;
      esac ;;
    --mpi)
      case "$value" in
        openmpi|mpich) mpi=$value ;;
        *) die "--mpi '$value': give openmpi or mpich" ;;
      esac ;;
  esac
done
if [ "$command" = run ]; then
  [ -n "$np" ] || die "run needs -np P"
  [ ${#program[@]} -gt 0 ] || die "run needs a program: run -np P -- PROGRAM ARGS..."
fi

state=$STATE_ROOT/$name
switch_ns=$name-sw
host_ns() { echo "$name-h$1"; }
host_ip() { echo "$SUBNET.$1"; }
host_mac() { printf '02:67:74:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }
ns_exists() { [ -e "/run/netns/$1" ]; }
shaped() { [ "$delay$jitter$loss" != 000 ]; }
# host_run I [host.sh options] -- COMMAND...: COMMAND on host I as on its own machine.
host_run() { local i=$1; shift; "$HOST" "$state" "$(host_ns "$i")" "$@"; }

. "$SCRIPT_DIR/cluster/packages.sh"
. "$SCRIPT_DIR/cluster/ssh.sh"
. "$SCRIPT_DIR/cluster/slurm.sh"
. "$SCRIPT_DIR/cluster/launch.sh"

[ "$(id -u)" -eq 0 ] || die "must be run as root (it makes network namespaces)"

# ---------------------------------------------------------------- teardown

# running KIND ID...: the IDs that still run, from one look at the process
# table: processes (KIND pid) or process groups (KIND group). Exited ones may
# wait a while as zombies for the machine's init to reap them: not counted.
running() {
  local kind=$1
  shift
  [ $# -gt 0 ] || return 0
  ps -e -o pid=,pgid=,stat= | awk -v kind="$kind" -v ids="$*" '
    BEGIN { n = split(ids, list, " "); for (k = 1; k <= n; k++) wanted[list[k]] = 1 }
    $3 !~ /^Z/ { id = kind == "group" ? $2 : $1; if (id in wanted) { print id; delete wanted[id] } }'
}

# The processes recorded in file $1 (process group leaders in groups, daemons
# in daemons) that are still the ones up started: their command line names
# this cluster's state directory.
own_processes() {
  local pid words
  [ -f "$1" ] || return 0
  while read -r pid; do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    # Read by the shell itself: a program per process made down of 250 hosts slow.
    mapfile -d '' words 2>/dev/null <"/proc/$pid/cmdline" || continue
    case "${words[*]}" in *"$state/"*) echo "$pid" ;; esac
  done <"$1"
}

# end_processes KIND ID...: TERM to every ID (a process, or with KIND group a
# process group), KILL to those still running after 2 s, and up to 1 s more
# for them to go.
end_processes() {
  local kind=$1 prefix= id tick left
  shift
  [ $# -gt 0 ] || return 0
  [ "$kind" = group ] && prefix=-
  for id in "$@"; do kill -TERM -- "$prefix$id" 2>/dev/null; done
  for tick in $(seq 30); do
    left=($(running "$kind" "$@"))
    [ ${#left[@]} -eq 0 ] && return 0
    if [ "$tick" = 20 ]; then
      for id in "${left[@]}"; do kill -KILL -- "$prefix$id" 2>/dev/null; done
    fi
    sleep 0.1
  done
  return 0
}

# The daemons; what they started runs in the hosts' namespaces, which
# remove_namespaces empties.
end_daemons() { end_processes pid $(own_processes "$state/daemons"); }

# The shaping processes, by process group.
end_groups() { end_processes group $(own_processes "$state/groups"); }

# Ends every process still inside the namespaces named on standard input (MPI
# daemons and ranks of a job that was cut short), then deletes the namespaces
# in that order, and so their interfaces.
remove_namespaces() {
  local list=() ns pids=()
  while read -r ns; do ns_exists "$ns" && list+=("$ns"); done
  [ ${#list[@]} -gt 0 ] || return 0
  for ns in "${list[@]}"; do pids+=($(ip netns pids "$ns" 2>/dev/null)); done
  end_processes pid "${pids[@]}"
  # -force: one that someone else removed meanwhile stops none of the others.
  printf 'netns delete %s\n' "${list[@]}" | ip -force -batch - 2>/dev/null
}

# Removes what the manifest lists: daemons and shaping processes first, then
# namespaces (hosts before the switch), then the state directory.
teardown() {
  [ -d "$state" ] || return 0
  end_daemons
  end_groups
  [ -f "$state/namespaces" ] && tac "$state/namespaces" | remove_namespaces
  rm -rf "$state"
}

# ---------------------------------------------------------------- up

# require_programs OPTION PAIRS...: refuses OPTION in one line, naming its
# programs and the packages of those missing, unless all are found.
require_programs() {
  local option=$1 missing programs=() text
  shift
  missing=$(gather_missing_packages "$@")
  [ -z "$missing" ] && return 0
  programs=("${@%%:*}")
  text=$(printf '%s, ' "${programs[@]:0:${#programs[@]}-1}")
  die "$option needs ${text%, } and ${programs[-1]} (Debian: apt-get install $missing)"
}

# Records the daemon whose pid file is $1 once it is there and the daemon runs
# (5 s at most).
record_daemon() {
  local pid
  for _ in $(seq 50); do
    pid=$(cat "$1" 2>/dev/null)
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      echo "$pid" >>"$state/daemons"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# built VARIABLE PATH...: a program or library built with the project: the
# file $VARIABLE names, else the first PATH that exists.
built() {
  local named=$1 candidate
  shift
  for candidate in "${!named:-}" "$@"; do
    [ -n "$candidate" ] && [ -e "$candidate" ] && { echo "$candidate"; return 0; }
  done
  return 1
}

# The link shaper (tools/shaper), of an Open MPI or an MPICH build.
find_shaper() {
  built GATHER_SHAPER "$SCRIPT_DIR/../build/tools/gather_shaper" \
    "$SCRIPT_DIR/../build-mpich/tools/gather_shaper"
}

# Starts the link shaper in the switch namespace: one process for every host
# link, making the taps aI (the host's side) and bI (the bridge's) and
# delaying the frames between them. Records its process group. It keeps none
# of up's descriptors, or a caller reading up's output would wait for it.
start_shapers() {
  local dir=$state/shaper i pin=() links=()
  mkdir -p "$dir" || return 1
  [ -n "$shaper_cpus" ] && pin=(taskset -c "$shaper_cpus")
  for i in $(seq "$hosts"); do links+=("a$i:b$i"); done
  # setsid -f: a session, and so a process group, of its own to end.
  ip netns exec "$switch_ns" "${pin[@]}" setsid -f "$shaper" \
    --delay-us "$(awk -v ms="$delay" 'BEGIN { print ms * 1000 }')" \
    --jitter-us "$(awk -v ms="$jitter" 'BEGIN { print ms * 1000 }')" --loss-pct "$loss" \
    --stats "$dir/stats" --ready "$dir/ready" "${links[@]}" </dev/null >"$dir/log" 2>&1 3>&- || return 1
  for _ in $(seq 200); do
    [ -s "$dir/ready" ] && break
    sleep 0.05
  done
  if [ ! -s "$dir/ready" ]; then
    echo "the link shaper did not start: $(grep -m1 . "$dir/log" 2>/dev/null || echo 'no ready file')" >&2
    return 1
  fi
  cat "$dir/ready" >>"$state/groups"
}

# ip -batch lines for host I's eth0: its address, and every other host by its
# MAC address (no ARP traffic, which loss and delay would otherwise stall at
# random). $neighbours holds one line per host.
host_batch() {
  local i=$1
  echo "link set lo up"
  echo "link set eth0 address ${macs[$i]}"
  echo "address add ${ips[$i]}/24 dev eth0"
  echo "link set eth0 up"
  grep -v -F " ${ips[$i]} " <<<"$neighbours"
}

# Makes every host, in phases of one batch of ip commands each where the
# kernel allows (one command per host and link made 250 hosts take minutes):
# the namespaces, the veth pairs into the switch namespace, the hosts'
# addresses and neighbours, then the bridge ports and the shapers.
make_hosts() {
  local i ns batch
  # A namespace of a host's name made by someone else stays as it is.
  for i in $(seq "$hosts"); do
    ns_exists "${nss[$i]}" && { echo "namespace ${nss[$i]} exists already" >&2; fail "cannot make host ${nss[$i]}"; }
  done
  for i in $(seq "$hosts"); do echo "netns add ${nss[$i]}"; done | ip -batch -
  batch=$?
  # Recorded once made, also those made before a failure.
  for i in $(seq "$hosts"); do
    ns_exists "${nss[$i]}" && echo "${nss[$i]}" >>"$state/namespaces"
  done
  [ $batch = 0 ] || fail "cannot make the hosts' namespaces"
  for i in $(seq "$hosts"); do
    ip netns exec "${nss[$i]}" sh -c 'for f in all default; do echo 1 >/proc/sys/net/ipv6/conf/$f/disable_ipv6; done' ||
      fail "cannot make host ${nss[$i]}"
  done
  for i in $(seq "$hosts"); do
    echo "link add h$i type veth peer name eth0 netns ${nss[$i]}"
  done | ip -n "$switch_ns" -batch - || fail "cannot link the hosts to $switch_ns"
  neighbours=$(for i in $(seq "$hosts"); do
    echo "neigh replace ${ips[$i]} lladdr ${macs[$i]} dev eth0 nud permanent"
  done)
  for i in $(seq "$hosts"); do
    host_batch "$i" | ip -n "${nss[$i]}" -batch - || fail "cannot make host ${nss[$i]}"
  done
  if shaped; then
    for i in $(seq "$hosts"); do
      echo "link add l$i type bridge"
      echo "link set l$i up"
      echo "link set h$i master l$i up"
    done | ip -n "$switch_ns" -batch - || fail "cannot make the host links' bridges"
    start_shapers || fail "cannot start the link shapers"
    for i in $(seq "$hosts"); do
      echo "link set a$i master l$i up"
      echo "link set b$i master br0 up"
    done | ip -n "$switch_ns" -batch - || fail "cannot join the link shapers to the bridges"
  else
    for i in $(seq "$hosts"); do echo "link set h$i master br0 up"; done |
      ip -n "$switch_ns" -batch - || fail "cannot join the hosts to the bridge"
  fi
  if [ "$bandwidth" != 0 ]; then
    for i in $(seq "$hosts"); do
      limit_rate eth0 | tc -n "${nss[$i]}" -batch - || fail "cannot limit the rate of host ${nss[$i]}"
    done
    for i in $(seq "$hosts"); do limit_rate "h$i"; done | tc -n "$switch_ns" -batch - ||
      fail "cannot limit the rate of the host links in $switch_ns"
  fi
}

# The token bucket's burst in bytes: 2 ms at $bandwidth Mbit/s, at least a few
# full frames.
burst_bytes() {
  awk -v b="$bandwidth" 'BEGIN { x = b * 125000 / 500; printf "%d", (x < 6000 ? 6000 : x) }'
}

# The tc -batch line of a token bucket on the egress of one end of a host
# link, device $1: $bandwidth Mbit/s, bursts of burst_bytes, 20 ms of queue.
limit_rate() {
  echo "qdisc add dev $1 root tbf rate ${bandwidth}mbit burst $burst latency 20ms"
}

# "min avg max" round trip in ms from host 1 to host H (host 2 if H is 1... none).
measure_rtt() {
  local last=$hosts out
  [ "$hosts" -ge 2 ] || { echo "- - -"; return 0; }
  out=$(ip netns exec "$(host_ns 1)" ping -n -q -c "$PING_COUNT" -i 0.2 -W 5 "$(host_ip "$last")" 2>&1) ||
    return 1
  echo "$out" | sed -n 's|.*= \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p'
}

# Host 1 reaches every host: a packet every 0.2 s until one answers, 10 s
# at most (a new bridge port may drop the first ones).
check_reachable() {
  local i failed=0 pids=()
  for i in $(seq 2 "$hosts"); do
    ip netns exec "$(host_ns 1)" ping -n -q -c 1 -i 0.2 -w 10 "$(host_ip "$i")" >/dev/null 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=$((failed + 1)); done
  [ $failed -eq 0 ]
}

profile_text() {
  local text
  if shaped || [ "$bandwidth" != 0 ]; then
    text="delay $delay ms"
    [ "$jitter" != 0 ] && text="$text + up to $jitter ms jitter"
    text="$text, bandwidth $( [ "$bandwidth" = 0 ] && echo unlimited || echo "$bandwidth Mbit/s"), loss $loss%"
    echo "$text per host link, each way"
  else
    echo "unshaped (veth and bridge)"
  fi
}

do_up() {
  [ -e /proc/self/ns/net ] && command -v ip >/dev/null && ip netns list >/dev/null 2>&1 ||
    die "network namespaces are not available here (need Linux network namespaces and iproute2)"
  if [ -d "$state" ] || ns_exists "$switch_ns"; then
    die "cluster '$name' is already up (scripts/cluster.sh down --name $name removes it)"
  fi
  command -v ping >/dev/null || die "ping not found (Debian: apt-get install iputils-ping)"
  [ "$bandwidth" = 0 ] || command -v tc >/dev/null || die "tc not found (Debian: apt-get install iproute2)"
  if shaped; then
    shaper=$(find_shaper) ||
      die "link shaping needs the project's link shaper, gather_shaper: build the project (cmake --build build) or name it in GATHER_SHAPER"
  fi
  [ $with_ssh = no ] || require_programs --ssh $GATHER_PACKAGES_SSH
  [ $with_slurm = no ] || require_programs --slurm $GATHER_PACKAGES_SLURM
  t0=$(date +%s.%N)
  mkdir -p "$state" || die "cannot make $state"
  : >"$state/namespaces"
  : >"$state/groups"
  : >"$state/daemons"
  trap 'teardown; exit 1' INT TERM
  # The first error line of the tools, kept to name the cause in one line.
  exec 3>&2 2>"$state/errors"
  fail() {
    local cause
    cause=$(grep -m1 . "$state/errors" 2>/dev/null)
    exec 2>&3
    teardown
    trap - INT TERM
    die "up failed: $*${cause:+ ($cause)}; removed what it had made"
  }

  ip netns add "$switch_ns" || fail "cannot make namespace $switch_ns"
  echo "$switch_ns" >>"$state/namespaces"
  ip netns exec "$switch_ns" sh -c 'for f in all default; do echo 1 >/proc/sys/net/ipv6/conf/$f/disable_ipv6; done'
  ip -n "$switch_ns" link set lo up && ip -n "$switch_ns" link add br0 type bridge &&
    ip -n "$switch_ns" link set br0 up || fail "cannot make the bridge in $switch_ns"
  # Names and addresses once per host, not once per use (H^2 neighbours).
  nss=() ips=() macs=()
  for i in $(seq "$hosts"); do
    nss[i]=$(host_ns "$i") ips[i]=$(host_ip "$i") macs[i]=$(host_mac "$i")
  done
  burst=$(burst_bytes)
  make_hosts
  mkdir -p "$state/tmp"
  for i in $(seq "$hosts"); do
    echo "$(host_ip "$i") slots=$slots"
    mkdir -p "$state/tmp/h$i"
  done >"$state/hostfile"
  # The same hosts as MPICH's mpiexec reads them.
  for i in $(seq "$hosts"); do echo "$(host_ip "$i"):$slots"; done >"$state/hostfile.mpich"
  # The hosts' /etc/hosts (scripts/cluster/host.sh): every host by its name.
  {
    echo "127.0.0.1 localhost"
    for i in $(seq "$hosts"); do echo "$(host_ip "$i") $(host_ns "$i")"; done
  } >"$state/hosts"
  check_reachable || fail "host $(host_ns 1) cannot reach every host"
  rtt=$(measure_rtt) || fail "ping between hosts failed"
  read -r rtt_min rtt_avg rtt_max <<<"$rtt"
  if [ $with_ssh = yes ]; then ssh_up || fail "cannot start ssh on the hosts"; fi
  if [ $with_slurm = yes ]; then slurm_up || fail "cannot start Slurm on the hosts"; fi
  {
    echo "name=$name"
    echo "hosts=$hosts"
    echo "delay_ms=$delay"
    echo "jitter_ms=$jitter"
    echo "bandwidth_mbit=$bandwidth"
    echo "burst_bytes=$([ "$bandwidth" = 0 ] && echo 0 || burst_bytes)"
    echo "loss_pct=$loss"
    echo "rtt_ms=$rtt_avg"
    echo "rtt_min_ms=$rtt_min"
    echo "rtt_max_ms=$rtt_max"
    echo "profile=$(profile_text)"
    echo "shaper_cpus=${shaper_cpus:-any}"
    echo "rank_cpus=${rank_cpus:-any}"
    echo "waiting=${waiting:-yield}"
    echo "hostfile=$state/hostfile"
    echo "hostfile_mpich=$state/hostfile.mpich"
    echo "slots=$slots"
    echo "ssh=$with_ssh"
    echo "slurm=$with_slurm"
  } >"$state/profile"
  trap - INT TERM
  exec 2>&3 3>&-
  print_status
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "up_seconds=%.2f\n", b - a }'
}

# ---------------------------------------------------------------- status, run, down

require_up() {
  [ -f "$state/profile" ] && ns_exists "$switch_ns" ||
    die "cluster '$name' is not up (scripts/cluster.sh up --name $name makes it)"
}

# key=value lines: the profile, the hosts and their addresses, what runs.
print_status() {
  local i recorded=()
  cat "$state/profile"
  . <(grep '^hosts=' "$state/profile")
  for i in $(seq "$hosts"); do
    echo "host=$(host_ns "$i") $(host_ip "$i")"
  done
  mapfile -t recorded <"$state/groups"
  echo "shapers_running=$(running group "${recorded[@]}" | wc -l)/${#recorded[@]}"
  recorded=()
  [ -f "$state/daemons" ] && mapfile -t recorded <"$state/daemons"
  echo "daemons_running=$(running pid "${recorded[@]}" | wc -l)/${#recorded[@]}"
  # The shaper's counters of the last second: frames it passed on and dropped,
  # and how many left later than their time (it did not keep up).
  [ -f "$state/shaper/stats" ] && sed 's/^/shaper_/' "$state/shaper/stats"
  return 0
}

do_run() {
  require_up
  # Root, oversubscription and no busy-polling, as everywhere in the project.
  source "$SCRIPT_DIR/setup.sh"
  export GATHER_CLUSTER_DIR=$state GATHER_CLUSTER_NAME=$name GATHER_CLUSTER_SUBNET=$SUBNET
  # The ranks' cores: the launcher's mask passes to the daemons it starts and
  # to their ranks, which bind themselves to nothing (scripts/mpi.env).
  [ -n "$rank_cpus" ] || rank_cpus=$(sed -n 's/^rank_cpus=//p' "$state/profile")
  pin=()
  [ -n "$rank_cpus" ] && [ "$rank_cpus" != any ] && pin=(taskset -c "$rank_cpus")
  [ "$mpi" = openmpi ] || run_mpich
  # Waiting ranks yield the core and stay runnable, or sleep (tools/ompi_idle):
  # 100 yielding ranks on 2 cores took 40 times as long per step as sleeping
  # ones; on 10 cores 128 took as long either way, and over links without
  # delay the sleeps' wake-ups cost more than they spare.
  [ -n "$waiting" ] || waiting=$(sed -n 's/^waiting=//p' "$state/profile")
  idle=()
  if [ "$waiting" = sleep ]; then
    shim=$(built GATHER_OMPI_IDLE "$SCRIPT_DIR/../build/tools/libgather_ompi_idle.so") ||
      die "--waiting sleep needs an Open MPI build's libgather_ompi_idle.so (cmake --build build, or name it in GATHER_OMPI_IDLE)"
    idle=(-x "LD_PRELOAD=$shim${LD_PRELOAD:+:$LD_PRELOAD}")
  fi
  # mpirun runs on host 1 (the machine's own namespace has no route to the
  # hosts), with the default session directory; each daemon gets its own.
  exec "${pin[@]}" ip netns exec "$(host_ns 1)" env -u OMPI_MCA_orte_tmpdir_base \
    mpirun --hostfile "$state/hostfile" -np "$np" --map-by "$map_by" --oversubscribe --bind-to none "${idle[@]}" \
    --mca plm_rsh_agent "$AGENT" --mca plm_rsh_no_tree_spawn 1 \
    --mca btl tcp,self --mca btl_tcp_if_include eth0 --mca oob_tcp_if_include eth0 \
    "${program[@]}"
}

case "$command" in
  up) do_up ;;
  run) do_run ;;
  shell) do_shell ;;
  status) require_up; print_status ;;
  down)
    if [ ! -d "$state" ] && ! ns_exists "$switch_ns"; then
      echo "cluster.sh: cluster '$name' is not up; nothing to remove" >&2
      exit 0
    fi
    if [ ! -d "$state" ]; then
      die "namespace $switch_ns exists but $state does not: not made by this script, left alone"
    fi
    t0=$(date +%s.%N)
    teardown
    awk -v a="$t0" -v b="$(date +%s.%N)" -v n="$name" \
      'BEGIN { printf "cluster %s removed\ndown_seconds=%.2f\n", n, b - a }' ;;
esac
