#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 60), seeded with the captures and the sample settings file.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
CXX=clang++-14 cmake -S . -B build-fuzz -DFLOWTAP_FUZZ=ON -DFLOWTAP_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target settings_fuzzer decoder_fuzzer
seeds=build-fuzz/seeds
python3 fuzz/make_seeds.py . "$seeds"
for target in settings decoder; do
  corpus=build-fuzz/corpus-$target
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  "build-fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=16384 \
    -print_final_stats=1 "$corpus" "$seeds/$target" 2>&1 | tail -n 12
done
