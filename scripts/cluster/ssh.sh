# ssh across a test cluster, sourced by scripts/cluster.sh (up --ssh): an sshd
# on every host, listening on that host's cluster address only, with keys,
# known hosts and configurations made for this cluster under STATE/ssh. The
# machine's ssh configuration and root's ~/.ssh are never read or written.
#
#   STATE/ssh/id_ed25519        the cluster's client key (authorized on every host)
#   STATE/ssh/config            the client configuration: ssh -F STATE/ssh/config
#   STATE/ssh/known_hosts       every host's key, by address and by name
#   STATE/ssh/bin/ssh           ssh with that configuration, first on the PATH of
#                               `cluster.sh shell` and the agent of mpirun and mpiexec
#   STATE/ssh/hI/               host I's sshd: configuration, host key, pid file, log
#
# Uses cluster.sh's state, name, hosts, host_ns, host_ip, host_run and record_daemon.

ssh_dir() { echo "$state/ssh"; }
ssh_wrapper() { echo "$state/ssh/bin/ssh"; }

# Keys and configurations, then an sshd per host; returns once host 1 reaches
# every host over ssh.
ssh_up() {
  local dir i ns ip ssh
  dir=$(ssh_dir)
  ssh=$(command -v ssh)
  mkdir -p "$dir/bin" || return 1
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$dir/id_ed25519" || return 1
  cp "$dir/id_ed25519.pub" "$dir/authorized_keys" || return 1
  : >"$dir/known_hosts"
  for i in $(seq "$hosts"); do
    ns=$(host_ns "$i") ip=$(host_ip "$i")
    mkdir -p "$dir/h$i" &&
      ssh-keygen -q -t ed25519 -N '' -C "$ns" -f "$dir/h$i/host_ed25519_key" || return 1
    echo "$ip,$ns $(cut -d' ' -f1,2 "$dir/h$i/host_ed25519_key.pub")" >>"$dir/known_hosts"
    # The keys live under the state directory, which StrictModes would refuse
    # for not being root's home; the cluster's hosts are reachable only from
    # one another.
    cat >"$dir/h$i/sshd_config" <<EOF
ListenAddress $ip
HostKey $dir/h$i/host_ed25519_key
PidFile $dir/h$i/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
EOF
  done
  cat >"$dir/config" <<EOF
Host *
  User root
  IdentityFile $dir/id_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
  LogLevel ERROR
EOF
  printf '#!/bin/sh\n# ssh into the hosts of test cluster %s.\nexec %s -F %s "$@"\n' \
    "$name" "$ssh" "$dir/config" >"$(ssh_wrapper)"
  chmod 755 "$(ssh_wrapper)"
  for i in $(seq "$hosts"); do
    ns=$(host_ns "$i")
    host_run "$i" --run -- "$(command -v sshd)" -f "$dir/h$i/sshd_config" -E "$dir/h$i/sshd.log" \
      </dev/null >/dev/null 2>"$dir/h$i/start.err" 3>&- &&
      record_daemon "$dir/h$i/sshd.pid" || {
        echo "sshd on $ns did not start: $(cat "$dir/h$i/start.err" "$dir/h$i/sshd.log" 2>/dev/null | grep -m1 .)" >&2
        return 1
      }
  done
  ssh_wait_reachable
}

# Host 1 logs in to every host at once (an sshd may need a moment to listen):
# a try every 0.2 s, 10 s at most per host. Names the first host it cannot reach.
ssh_wait_reachable() {
  local i pids=() failed=0
  for i in $(seq "$hosts"); do
    ssh_try_host "$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  return $failed
}

ssh_try_host() {
  local i=$1 deadline out
  deadline=$(($(date +%s) + 10))
  until out=$(host_run 1 -- "$(ssh_wrapper)" "$(host_ip "$i")" true 2>&1 </dev/null); do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "ssh from $(host_ns 1) to $(host_ns "$i") failed: ${out%%$'\n'*}" >&2
      return 1
    fi
    sleep 0.2
  done
}

# The environment lines of `cluster.sh shell` when the hosts run sshd: Open MPI's
# and MPICH's launchers, and anyone typing ssh, use the cluster's key.
ssh_shell_env() {
  [ -x "$(ssh_wrapper)" ] || return 0
  echo "PATH=$state/ssh/bin:$PATH"
  echo "OMPI_MCA_plm_rsh_agent=$(ssh_wrapper)"
  echo "HYDRA_LAUNCHER=ssh"
  echo "HYDRA_LAUNCHER_EXEC=$(ssh_wrapper)"
}
