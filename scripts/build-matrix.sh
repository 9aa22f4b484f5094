#!/usr/bin/env bash
# Builds with warnings as errors in the build types a user or packager may pick (Debug, Release,
# RelWithDebInfo, MinSizeRel) with GCC and with clang. GCC Release is the test build
# (scripts/test.sh, run by CI) and clang Debug at -O1 the sanitizer build (FLOWTAP_SANITIZE=1
# scripts/test.sh, run by CI). Three more build the tests and benchmarks too; the rest build only
# the programs, with the tests off (as a user without GoogleTest builds).
#   scripts/build-matrix.sh                  all of them (on demand: about 20 minutes on 2 cores)
#   scripts/build-matrix.sh gcc-debug ...    those named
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
declare -A builds=(
  [gcc-release]="build-release g++ Release programs"
  [gcc-relwithdebinfo]="build-relwithdebinfo g++ RelWithDebInfo all"
  [clang-debug]="build-clang-debug $clang Debug all"
  [clang-minsize]="build-clang-minsize $clang MinSizeRel all"
  [gcc-debug]="build-gcc-debug g++ Debug programs"
  [gcc-minsize]="build-gcc-minsize g++ MinSizeRel programs"
  [clang-release]="build-clang-release $clang Release programs"
  [clang-relwithdebinfo]="build-clang-relwithdebinfo $clang RelWithDebInfo programs"
)
names=("$@")
((${#names[@]})) || names=(gcc-relwithdebinfo clang-debug clang-minsize gcc-debug gcc-minsize
                           clang-release clang-relwithdebinfo)
for name in "${names[@]}"; do
  [ -n "${builds[$name]:-}" ] || { echo "build-matrix.sh: no build named $name" >&2; exit 2; }
  read -r folder compiler type what flags <<< "${builds[$name]}"
  build "$folder" "$compiler" "$type" "$what" "$flags"
done
