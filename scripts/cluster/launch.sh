# Launching across a test cluster, sourced by scripts/cluster.sh: run --mpi
# mpich (MPICH's hydra through the namespace agent) and shell (a command on
# host 1 as on a login node).
#
# Uses cluster.sh's state, name, np, map_by, program, pin, SCRIPT_DIR, AGENT, HOST, die,
# require_up, host_ns and host_ip, and ssh.sh's and slurm.sh's shell settings.

# MPICH's launcher for run --mpi mpich: $MPIEXEC when it is MPICH's (an MPICH
# build's tests set it to build-mpich/mpiexec-yield, which preloads the shim
# that keeps waiting ranks from spinning and MPI_Finalize from hanging over
# TCP), else that of the project's MPICH build, else Debian's.
mpich_launcher() {
  local candidate version
  for candidate in "${MPIEXEC:-}" "$SCRIPT_DIR/../build-mpich/mpiexec-yield" mpiexec.mpich; do
    [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 || continue
    # Read whole: a reader that stops early could make the launcher fail.
    version=$("$candidate" --version 2>/dev/null)
    if [[ $version == *HYDRA* ]]; then
      [ "$candidate" != mpiexec.mpich ] ||
        echo "cluster.sh: no MPICH build's mpiexec-yield: without its shim MPI_Finalize can hang across the hosts" >&2
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# NAME=VALUE lines of file $1, without its comments.
env_lines() { grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$1"; }

run_mpich() {
  local launcher list= i
  launcher=$(mpich_launcher) || die "--mpi mpich needs MPICH's mpiexec (Debian: apt-get install mpich)"
  set -a
  . <(env_lines "$SCRIPT_DIR/cluster/mpich.env")
  set +a
  . <(grep -E '^(hosts|slots)=' "$state/profile")
  # Each host once: hydra then places rank r on host r mod H + 1, as Open MPI's
  # --map-by node does; with its slots, blocks of that many, as --map-by slot.
  local per=
  [ "$map_by" = slot ] && per=:$slots
  for i in $(seq "$hosts"); do list=$list${list:+,}$(host_ip "$i")$per; done
  exec "${pin[@]}" ip netns exec "$(host_ns 1)" "$launcher" -launcher rsh -launcher-exec "$AGENT" \
    -iface eth0 -hosts "$list" -n "$np" "${program[@]}"
}

# The environment of a shell on host 1: the project's MPI settings, MPICH's
# across the hosts, the hostfile, and what the launchers of the hosts need.
shell_env() {
  env_lines "$SCRIPT_DIR/mpi.env"
  env_lines "$SCRIPT_DIR/cluster/mpich.env"
  echo "GATHER_HOSTFILE=$state/hostfile"
  echo "GATHER_HOSTFILE_MPICH=$state/hostfile.mpich"
  echo "GATHER_CLUSTER_NAME=$name"
  ssh_shell_env
  slurm_shell_env
}

do_shell() {
  local vars=() line
  require_up
  while IFS= read -r line; do vars+=("$line"); done < <(shell_env)
  # Interactive when its input is a terminal, as any shell.
  [ ${#program[@]} -gt 0 ] || program=(bash)
  exec "$HOST" "$state" "$(host_ns 1)" -- env "${vars[@]}" "${program[@]}"
}
