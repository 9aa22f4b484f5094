#!/usr/bin/env bash
# Builds with warnings as errors in the configurations a user or packager may pick that the
# test builds do not cover: Release with GCC, Debug and MinSizeRel with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
clang=$(command -v clang++ || command -v clang++-14)
build() {  # folder, compiler, build type
  echo "building $3 with $2"
  CXX=$2 cmake -S . -B "$1" -DCMAKE_BUILD_TYPE="$3" -DFLOWTAP_WERROR=ON >/dev/null
  cmake --build "$1" -j "$(nproc)" >/dev/null
}
build build-release g++ Release
build build-clang-debug "$clang" Debug
build build-clang-minsize "$clang" MinSizeRel
