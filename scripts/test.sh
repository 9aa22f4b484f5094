#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test once: a test that fails fails the run.
# With FLOWTAP_SANITIZE=1 it builds with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer instead, with the fuzzers' coverage hooks, so that the same build
# serves scripts/fuzz.sh (FUZZ_BUILD=build-asan).
# Tests known to fail for a reason of their own sit in tests/quarantine.txt: they are run
# separately afterwards, reported, and do not fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ "${FLOWTAP_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  clang=$(command -v clang++ || command -v clang++-14)
  CXX=$clang bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DFLOWTAP_WERROR=ON \
    -DFLOWTAP_SANITIZE=ON -DFLOWTAP_FUZZ=ON -DFLOWTAP_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link"
else
  # Release, the build type users pick, so that what the tests run is what is shipped.
  dir=build
  bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DFLOWTAP_WERROR=ON
fi
quarantined=$(grep -v '^#' tests/quarantine.txt | cut -d' ' -f1 | paste -sd'|' || true)
exclude=()
[ -n "$quarantined" ] && exclude=(-E "^($quarantined)\$")
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "${exclude[@]}"
if [ -n "$quarantined" ]; then
  echo "Quarantined tests (tests/quarantine.txt), run apart; their result does not count:"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -R "^($quarantined)\$" || true
fi
