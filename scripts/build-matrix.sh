#!/usr/bin/env bash
# Builds with warnings as errors in every build type a user or packager may pick (Debug, Release,
# RelWithDebInfo, MinSizeRel) with GCC and with clang. GCC RelWithDebInfo is the test build
# (scripts/test.sh). Three more build the tests and benchmarks too; the other four build only the
# programs, with the tests off (as a user without GoogleTest builds), to keep CI short.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
clang=$(command -v clang++ || command -v clang++-14)
build() {  # folder, compiler, build type, what to build (all or programs), extra compiler flags
  echo "building $3 with $2 ($4)"
  local options=() targets=()
  if [ "$4" = programs ]; then
    options=(-DBUILD_TESTING=OFF)
    targets=(--target flowtap flowpost)
  fi
  CXX=$2 cmake -S . -B "$1" -DCMAKE_BUILD_TYPE="$3" -DFLOWTAP_WERROR=ON "${options[@]}" \
    -DCMAKE_CXX_FLAGS="${5:-}" >/dev/null
  cmake --build "$1" -j "$(nproc)" "${targets[@]}" >/dev/null
}
# GCC 12 at -O3 reports -Wrestrict and -Wmaybe-uninitialized inside std::string where inlining
# loses track of the sizes (known false positives): shown, but not fatal.
gcc_o3_flags="-Wno-error=restrict -Wno-error=maybe-uninitialized"
build build-release g++ Release all "$gcc_o3_flags"
build build-clang-debug "$clang" Debug all
build build-clang-minsize "$clang" MinSizeRel all
build build-gcc-debug g++ Debug programs
build build-gcc-minsize g++ MinSizeRel programs
build build-clang-release "$clang" Release programs
build build-clang-relwithdebinfo "$clang" RelWithDebInfo programs
