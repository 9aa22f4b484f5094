#!/usr/bin/env bash
# Builds with warnings as errors in the configurations a user or packager may pick that the
# test builds do not cover: Release with GCC, Debug and MinSizeRel with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
clang=$(command -v clang++ || command -v clang++-14)
build() {  # folder, compiler, build type, extra compiler flags
  echo "building $3 with $2"
  CXX=$2 cmake -S . -B "$1" -DCMAKE_BUILD_TYPE="$3" -DFLOWTAP_WERROR=ON -DCMAKE_CXX_FLAGS="${4:-}" >/dev/null
  cmake --build "$1" -j "$(nproc)" >/dev/null
}
# GCC 12 at -O3 reports -Wrestrict and -Wmaybe-uninitialized inside std::string where inlining
# loses track of the sizes (known false positives): shown, but not fatal.
build build-release g++ Release "-Wno-error=restrict -Wno-error=maybe-uninitialized"
build build-clang-debug "$clang" Debug
build build-clang-minsize "$clang" MinSizeRel
