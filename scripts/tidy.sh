#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over every source file of the libraries, programs and tests;
# fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFLOWTAP_BENCH=OFF >/dev/null
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
"$tidy" -p build-tidy -j "$(nproc)" -quiet \
  '^'"$PWD"'/(common|metrics|settings|decoder|store|collector|uploader|tests)/'
