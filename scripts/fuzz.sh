#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 60), seeded with the captures and the sample settings file. FUZZ_TARGETS picks some
# of them ("processor" for a long run of the processor fuzzer alone). FUZZ_BUILD names a build
# folder configured for them already (the sanitizer test build of FLOWTAP_SANITIZE=1
# scripts/test.sh), so that CI compiles the code under the sanitizers once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh

# Any installed clang whose runtime has libFuzzer: the newest first.
find_clang() {
  for candidate in clang++ $(compgen -c clang++- | sort -t- -k2 -rn | uniq); do
    command -v "$candidate" >/dev/null || continue
    if echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
       "$candidate" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
  echo "fuzz.sh: no clang with libFuzzer found (install clang and its runtime, e.g. clang-14 libclang-rt-14-dev)" >&2
  exit 1
}

build=${FUZZ_BUILD:-build-fuzz}
if [ -z "${FUZZ_BUILD:-}" ]; then
  cxx=$(find_clang)
  echo "fuzzing with $cxx"
  CXX=$cxx cmake -S . -B "$build" -DFLOWTAP_FUZZ=ON -DFLOWTAP_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target settings_fuzzer decoder_fuzzer processor_fuzzer stream_fuzzer
seeds=$build/seeds
python3 fuzz/make_seeds.py . "$seeds"
for target in ${FUZZ_TARGETS:-settings decoder processor stream}; do
  corpus=$build/corpus-$target
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=16384 \
    -print_final_stats=1 "$corpus" "$seeds/$target" 2>&1 | tail -n 12
done
