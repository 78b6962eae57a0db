#!/usr/bin/env bash
# Builds the harness and runs the main job: a verified, timed 4-process
# comparison of the library's collectives with the ring algorithms.
# Usage: scripts/run.sh [NP]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
gather_install_missing
gather_build -DGATHER_BUILD_TESTS=OFF

np=${1:-4}
for operation in gather reduce redscat; do
  for type in mpi ring; do
    for form in "" -b; do
      [ "$type" = mpi ] && [ -n "$form" ] && continue
      echo "== $type $operation ${form:-(non-blocking)}"
      timeout -k 5 120 mpirun.openmpi -np "$np" "$BUILD_DIR/gather" -v -e100000 -i20 $form "$type" "$operation" |
        grep -E 'verified|Time taken'
    done
  done
done
