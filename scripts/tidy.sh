#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) and fails on any finding.
#   scripts/tidy.sh [BUILD_DIR]          the C++ files that commits of the last 4 hours touched
#                                        (CI, right after a session: the submission under test),
#                                        each with its own header
#   scripts/tidy.sh --all [BUILD_DIR]    every source file of the libraries, programs and tests
#   TIDY_SINCE=REV scripts/tidy.sh       the files touched since REV
# BUILD_DIR (default build) must hold compile_commands.json (scripts/build.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
all=0
[ "${1:-}" = --all ] && { all=1; shift; }
build=${1:-build}
bash scripts/install-deps.sh
[ -f "$build/compile_commands.json" ] ||
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFLOWTAP_BENCH=OFF >/dev/null
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
# The build may be GCC's, whose warning options clang does not know.
tidy=("$tidy" -extra-arg=-Wno-unknown-warning-option)
folders='common|metrics|settings|decoder|store|intake|process|collector|format|transport|uploader|status|tests'
if [ "$all" = 1 ]; then
  "${tidy[@]}" -p "$build" -j "$(nproc)" -quiet '^'"$PWD"'/('"$folders"')/'
  exit
fi
if [ -n "${TIDY_SINCE:-}" ]; then
  changed=$(git diff --name-only "$TIDY_SINCE" -- '*.cc' '*.h')
else
  changed=$(git log --since='4 hours ago' --name-only --format= -- '*.cc' '*.h')
fi
# A header is checked through the source file beside it, or its test where it has none; a file
# that is gone is passed over.
sources=()
for f in $(echo "$changed" | sort -u); do
  [[ $f =~ ^($folders)/ ]] || continue
  if [[ $f == *.h ]]; then
    f=${f%.h}.cc
    [ -f "$f" ] || f=${f%.cc}_test.cc
  fi
  if [ -f "$f" ]; then sources+=("$PWD/$f"); fi
done
((${#sources[@]} == 0)) || mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
if ((${#sources[@]} == 0)); then
  echo "tidy.sh: no changed source file to check"
  exit 0
fi
echo "tidy.sh: checking ${#sources[@]} changed source files"
regex=$(printf '%s|' "${sources[@]}")
"${tidy[@]}" -p "$build" -j "$(nproc)" -quiet "^(${regex%|})\$"
