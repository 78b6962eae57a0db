# The real launchers of the test cluster: the programs each needs and the
# Debian package of each, as PROGRAM:PACKAGE pairs. Sourced by
# scripts/setup.sh (the "launchers" set it installs) and scripts/cluster.sh
# (which names what is missing). Programs are looked up on PATH.
GATHER_PACKAGES_SSH="sshd:openssh-server ssh:openssh-client ssh-keygen:openssh-client"
GATHER_PACKAGES_SLURM="slurmctld:slurmctld slurmd:slurmd srun:slurm-client munged:munge"

# gather_missing_packages PAIRS...: the packages of the pairs whose program
# is not found, each once, space-separated (nothing when all are found).
gather_missing_packages() {
  local pair missing=" "
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 && continue
    case "$missing" in *" ${pair#*:} "*) ;; *) missing="$missing${pair#*:} " ;; esac
  done
  missing=${missing# }
  echo "${missing% }"
}
