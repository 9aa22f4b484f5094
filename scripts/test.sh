#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. With FLOWTAP_SANITIZE=1 it builds and
# runs the tests under AddressSanitizer and UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ "${FLOWTAP_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  bash scripts/build.sh "$dir" -DFLOWTAP_WERROR=ON -DFLOWTAP_SANITIZE=ON -DFLOWTAP_BENCH=OFF
else
  dir=build
  bash scripts/build.sh "$dir" -DFLOWTAP_WERROR=ON
fi
# A test that fails is run once more, and its first failure stays in the output: the end-to-end
# fault runs can still meet a known lock wait (flowpost waiting on a busy collector) under load.
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
