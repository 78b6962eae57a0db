#!/usr/bin/env bash
# Checks the tools' package (pyflakes, mypy), builds the harness with its
# tests and runs the whole test suite against Open MPI (build/) and MPICH
# (build-mpich/), then the program tests in a sanitizer build (AddressSanitizer
# and UndefinedBehaviorSanitizer, clang, build-asan/) and a bounded fuzzing run
# of the command-line parser. The Python tests alone, without CMake: cd tests &&
# python3 -m unittest discover (against build/, or $GATHER_BUILD_DIR).
#
# Usage: scripts/test.sh [--mpi=openmpi|mpich|both] [--no-sanitize] [--beside]
#   --mpi           the MPI libraries to test against (default both); the
#                   sanitizer build uses Open MPI unless only MPICH is chosen
#   --no-sanitize   skip the sanitizer build and the fuzzing
#   --beside        instead of the suite: the network and launcher tests (CTest
#                   label network) of two build directories of each library at
#                   once (DIR and DIR-beside), as two people's suites on one
#                   machine would run them; each one's output in DIR/beside.log
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

mpi=both
sanitize=yes
beside=no
for arg in "$@"; do
  case "$arg" in
    --mpi=openmpi|--mpi=mpich|--mpi=both) mpi=${arg#--mpi=} ;;
    --no-sanitize) sanitize=no ;;
    --beside) beside=yes ;;
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown argument '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

libraries=()
case "$mpi" in
  openmpi) libraries=(openmpi) ;;
  mpich) libraries=(mpich) ;;
  both) libraries=(openmpi mpich) ;;
esac
sets=(tests)
[ "$mpi" != openmpi ] && sets+=(mpich)
# The network group brings up test clusters of namespaced hosts, some with
# real launchers (ssh, Slurm).
sets+=(network launchers)
[ "$beside" = yes ] && sanitize=no
[ "$sanitize" = yes ] && sets+=(sanitize)
gather_install_missing "${sets[@]}"

jobs=$(nproc)
# Open MPI's shared-memory files go here, so that jobs killed by a timeout
# leave nothing behind in /dev/shm.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gather-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export OMPI_MCA_btl_vader_backing_directory=$scratch

failed=()
section() { printf '\n==== %s\n' "$*"; }

# The reasons of the tests in DIR's last CTest run that skipped themselves
# (a timing test on cores too busy to judge), which CTest does not show.
skip_reasons() {
  local log=$1/Testing/Temporary/LastTest.log
  grep -q '^skipped: ' "$log" 2>/dev/null || return 0
  echo "Skipped in $1, with what they measured:"
  grep -h '^skipped: ' "$log" | sed 's/^/  /'
}

library_dir() {
  case "$1" in
    openmpi) echo "$BUILD_DIR" ;;
    mpich) echo "$ROOT_DIR/build-mpich" ;;
  esac
}

# The static checks of the tools' package: pyflakes, and mypy with mypy.ini.
static_checks() {
  section "Static checks of the tools' package (scripts/gathertools): pyflakes, mypy"
  local ok=yes
  (cd "$ROOT_DIR" && pyflakes3 scripts/gathertools) || ok=no
  (cd "$ROOT_DIR" && "$GATHER_PYTHON" -m mypy --cache-dir "$BUILD_DIR/mypy-cache") || ok=no
  [ "$ok" = yes ] || failed+=(static)
}

if [ "$beside" = yes ]; then
  # Two builds whose clusters have names of their own (CTest derives them from
  # the build directory); their network tests at the same time.
  for library in "${libraries[@]}"; do
    dirs=("$(library_dir "$library")" "$(library_dir "$library")-beside")
    section "Network and launcher tests against $library, ${dirs[0]} and ${dirs[1]} at once"
    for dir in "${dirs[@]}"; do
      gather_configure "$dir" "$library" -DGATHER_BUILD_TESTS=ON
      cmake --build "$dir" -j "$jobs"
    done
    pids=()
    for dir in "${dirs[@]}"; do
      (cd "$dir" && ctest --output-on-failure -L network >beside.log 2>&1) &
      pids+=($!)
    done
    for k in 0 1; do
      if wait "${pids[$k]}"; then
        echo "${dirs[$k]}: passed ($(grep -m1 'tests passed' "${dirs[$k]}/beside.log"))"
        skip_reasons "${dirs[$k]}"
      else
        echo "${dirs[$k]}: FAILED (${dirs[$k]}/beside.log):"
        sed -n '/The following tests/,$p' "${dirs[$k]}/beside.log"
        failed+=("$library in ${dirs[$k]}")
      fi
    done
  done
  if [ ${#failed[@]} -gt 0 ]; then
    section "FAILED beside each other: ${failed[*]}"
    exit 1
  fi
  section "The network and launcher tests passed beside each other: ${libraries[*]}"
  exit 0
fi

static_checks
for library in "${libraries[@]}"; do
  dir=$(library_dir "$library")
  section "Build and test against $library ($dir)"
  gather_configure "$dir" "$library" -DGATHER_BUILD_TESTS=ON
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || failed+=("$library")
  skip_reasons "$dir"
done

if [ "$sanitize" = yes ]; then
  library=openmpi
  [ "$mpi" = mpich ] && library=mpich
  dir=$ROOT_DIR/build-asan
  section "Sanitizer build against $library ($dir): program tests and parser fuzzing"
  gather_configure "$dir" "$library" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DGATHER_SANITIZE=ON -DGATHER_BUILD_FUZZ=ON \
    -DGATHER_BUILD_TESTS=ON
  cmake --build "$dir" -j "$jobs" --target gather gather_wrong_routine process_args_fuzz
  (cd "$dir" && GATHER_SANITIZED=1 ctest --output-on-failure -j "$jobs" -R '^(program_|fuzz_)') ||
    failed+=(sanitize)
fi

if [ ${#failed[@]} -gt 0 ]; then
  section "FAILED: ${failed[*]}"
  exit 1
fi
summary="${libraries[*]}"
[ "$sanitize" = yes ] && summary="$summary, sanitizer build and fuzzing"
section "All test runs passed: $summary"
