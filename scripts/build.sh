#!/usr/bin/env bash
# Builds into the given folder (default build/). Extra arguments go to cmake.
#   scripts/build.sh build-asan -DFLOWTAP_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
