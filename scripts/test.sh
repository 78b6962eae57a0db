#!/usr/bin/env bash
# Builds the harness with its tests and runs the whole test suite against
# Open MPI (build/) and MPICH (build-mpich/), then the program tests in a
# sanitizer build (AddressSanitizer and UndefinedBehaviorSanitizer, clang,
# build-asan/) and a bounded fuzzing run of the command-line parser.
#
# Usage: scripts/test.sh [--mpi=openmpi|mpich|both] [--no-sanitize]
#   --mpi           the MPI libraries to test against (default both); the
#                   sanitizer build uses Open MPI unless only MPICH is chosen
#   --no-sanitize   skip the sanitizer build and the fuzzing
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

mpi=both
sanitize=yes
for arg in "$@"; do
  case "$arg" in
    --mpi=openmpi|--mpi=mpich|--mpi=both) mpi=${arg#--mpi=} ;;
    --no-sanitize) sanitize=no ;;
    -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

for library in "${libraries[@]}"; do
  case "$library" in
    openmpi) dir=$BUILD_DIR ;;
    mpich) dir=$ROOT_DIR/build-mpich ;;
  esac
  section "Build and test against $library ($dir)"
  gather_configure "$dir" "$library" -DGATHER_BUILD_TESTS=ON
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || failed+=("$library")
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
