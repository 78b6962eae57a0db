# Sourced by the other scripts: installs what is missing, sets the MPI
# environment and configures and builds the project in $BUILD_DIR.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT_DIR/build}

# Debian packages the build and the tests need: command to test for each.
GATHER_PACKAGES=${GATHER_PACKAGES:-"g++:g++ cmake:cmake mpicxx.openmpi:libopenmpi-dev mpirun.openmpi:openmpi-bin python3:python3"}
# Further sets, asked for by name: gather_install_missing mpich sanitize network launchers tests.
GATHER_PACKAGES_MPICH="mpicxx.mpich:libmpich-dev mpiexec.mpich:mpich"
GATHER_PACKAGES_SANITIZE="clang++-14:clang-14"
# What the tests need beyond the build: gnuplot (some draw the tools' PNG plots), patch
# (the experiment patch must still apply) and the static checks of the tools' package,
# pyflakes and mypy (python3-mypy, a module of Debian's python3: see GATHER_PYTHON).
GATHER_PACKAGES_TESTS="gnuplot:gnuplot-nox patch:patch pyflakes3:python3-pyflakes"
GATHER_PYTHON=/usr/bin/python3
# The test cluster of scripts/cluster.sh (namespaced hosts, shaped links).
GATHER_PACKAGES_NETWORK="ip:iproute2 ping:iputils-ping"
# Its real launchers, ssh and Slurm (GATHER_PACKAGES_SSH, GATHER_PACKAGES_SLURM).
. "$ROOT_DIR/scripts/cluster/packages.sh"

# Installs the packages of GATHER_PACKAGES and of the named sets that are
# missing (as root with apt-get; otherwise names them and stops).
# Runs a module of the tools' package (scripts/gathertools) as a command: gather_tool
# gathertools.model.fit ARGS... The package is imported from this tree's scripts/.
gather_tool() {
  PYTHONPATH="$ROOT_DIR/scripts${PYTHONPATH:+:$PYTHONPATH}" python3 -m "$@"
}

# The NAME=VALUE lines of a settings file (scripts/mpi.env, scripts/bench.env), comments
# and blank lines skipped.
gather_settings() {
  sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=\(.*\)$/\1=\2/p' "$1"
}

# COMMAND... with none of the settings of scripts/mpi.env, which this file exports for
# the harness's own jobs: a tool acting for an application (the tuner) starts from the
# environment the application would have.
gather_without_harness_settings() {
  local names=() name
  while read -r name; do names+=(-u "$name"); done < <(
    sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*$/\1/p' "$ROOT_DIR/scripts/mpi.env")
  env "${names[@]}" "$@"
}

gather_install_missing() {
  local missing=() pair list=$GATHER_PACKAGES set
  for set in "$@"; do
    case "$set" in
      mpich) list="$list $GATHER_PACKAGES_MPICH" ;;
      sanitize) list="$list $GATHER_PACKAGES_SANITIZE" ;;
      network) list="$list $GATHER_PACKAGES_NETWORK" ;;
      launchers) list="$list $GATHER_PACKAGES_SSH $GATHER_PACKAGES_SLURM" ;;
      tests) list="$list $GATHER_PACKAGES_TESTS" ;;
    esac
  done
  # Daemons live in /usr/sbin, which a normal user's PATH may lack.
  for pair in $list; do
    PATH=$PATH:/usr/sbin:/sbin command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  case " $* " in
    *" tests "*) "$GATHER_PYTHON" -c "import mypy" 2>/dev/null || missing+=(python3-mypy) ;;
  esac
  case " $* " in
    *" sanitize "*)
      # libFuzzer and the sanitizer runtimes of clang 14.
      compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null ||
        missing+=(libclang-rt-14-dev) ;;
  esac
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq
    gather_without_services apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing: ${missing[*]}. Install them, for example: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

# gather_without_services COMMAND...: runs COMMAND (an apt-get install) so that
# the packages it installs start no service: the daemons the tests need
# (sshd, munged, slurmd, slurmctld) run only inside the test clusters, each
# with its own configuration, and an sshd started by its package would listen
# on every address of the machine. Debian's maintainer scripts start services
# through invoke-rc.d and deb-systemd-invoke, which ask /usr/sbin/policy-rc.d
# first; where there is none, one that refuses every start is there for the
# duration of COMMAND only.
gather_without_services() {
  local policy=/usr/sbin/policy-rc.d
  if [ -e "$policy" ]; then
    DEBIAN_FRONTEND=noninteractive "$@"
    return
  fi
  (
    trap 'rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# From scripts/setup.sh of gather, for one apt-get install: no service starts.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    DEBIAN_FRONTEND=noninteractive "$@"
  )
}

# Lets Open MPI run as root and with more processes than cores, without
# busy-polling (scripts/mpi.env).
set -a
. "$ROOT_DIR/scripts/mpi.env"
set +a

# gather_configure DIR MPI [CMAKE ARGS...]: configures DIR for MPI (openmpi or
# mpich), which picks that library's compiler wrapper and launcher together.
# A directory configured for another library (or for none in particular) is
# configured afresh, since CMake keeps the MPI it found first.
gather_configure() {
  local dir=$1 mpi=$2 suffix cached=
  shift 2
  case "$mpi" in
    openmpi) suffix=.openmpi ;;
    mpich) suffix=.mpich ;;
    *) echo "gather_configure: unknown MPI '$mpi'" >&2; return 1 ;;
  esac
  if [ -f "$dir/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^MPI_EXECUTABLE_SUFFIX:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ "$cached" != "$suffix" ]; then
      echo "Configuring $dir afresh for $mpi" >&2
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
  fi
  cmake -S "$ROOT_DIR" -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DMPI_EXECUTABLE_SUFFIX="$suffix" "$@" >/dev/null
}

# Configures and builds $BUILD_DIR against Open MPI.
gather_build() {
  gather_configure "$BUILD_DIR" openmpi "$@"
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# For the report scripts: gather_report_scratch makes $work, a scratch
# directory removed at exit together with the test cluster named in $up_name
# if one is still up; gather_build_quietly builds with the log in $work, and
# on failure shows its end.
gather_report_scratch() {
  work=$(mktemp -d)
  up_name=
  trap '[ -n "$up_name" ] && "$ROOT_DIR/scripts/cluster.sh" down --name "$up_name" >/dev/null 2>&1; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
}
gather_build_quietly() {
  gather_build >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; exit 1; }
}

# gather_report_options TOOL "PROFILES" HELP_LINES ARGS...: a report script's
# options into profiles (--profile NAME, repeatable, one of PROFILES; none: all
# of them), from_csv (--from-csv), cpus (--cpus LIST) and shaper_cpus
# (--shaper-cpus LIST, as cluster.sh up takes it); --help prints the script's
# comment lines HELP_LINES (sed's N,Mp). A bad one is one line and exit status 2.
gather_report_options() {
  local tool=$1 known=$2 help=$3
  shift 3
  profiles=() from_csv=0 cpus= shaper_cpus=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --profile)
        [[ -n ${2:-} && " $known " == *" $2 "* ]] ||
          { echo "$tool: unknown profile '${2:-}' (choose from $known)" >&2; exit 2; }
        profiles+=("$2"); shift 2 ;;
      --from-csv) from_csv=1; shift ;;
      --cpus) cpus=${2:?--cpus needs a list}; shift 2 ;;
      --shaper-cpus) shaper_cpus=(--shaper-cpus "${2:?--shaper-cpus needs a list}"); shift 2 ;;
      -h|--help) sed -n "$help" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "$tool: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
  done
  [ ${#profiles[@]} -gt 0 ] || read -r -a profiles <<<"$known"
}
