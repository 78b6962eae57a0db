#!/usr/bin/env bash
# Builds the harness with its tests and runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
gather_install_missing
gather_build -DGATHER_BUILD_TESTS=ON
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)"
