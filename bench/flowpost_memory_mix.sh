#!/usr/bin/env bash
# flowpost's peak resident memory for two mixes of export sizes, side by side for each
# UploadBufferMiB given: one small export (1 flow) followed by EXPORTS exports of FLOWS flows, and
# EXPORTS + 1 exports of FLOWS flows. The endpoint answers after DELAY seconds, so that what is read
# ahead and in flight fills the budget; the peak (VmHWM) is taken after SECONDS. ROUNDS alternates
# the two mixes that many times (other programs on the machine change both alike).
#   bench/flowpost_memory_mix.sh [EXPORTS] [FLOWS] [DELAY] [SECONDS] [MIB...]
#   FLOWPOST=PATH: another build; ROUNDS=N (default 1)
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-64}
flows=${2:-2000}
delay=${3:-20}
seconds=${4:-10}
shift $(($# < 4 ? $# : 4))
budgets=("$@")
[ ${#budgets[@]} -gt 0 ] || budgets=(1 64)
"$endpoint_program" --delay "$delay" > "$work/endpoint.txt" &
for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/endpoint.txt")
peak() {  # first export's flows, exports, budget: prints the peak RSS in MiB
  FLOWPOST_SETTINGS=""
  rm -f "$work/db/pythonsqlite.db"*
  write_config "http://127.0.0.1:9/"
  (cd "$work" && timeout 2 "$flowpost" >/dev/null 2>&1 || true)
  python3 "$root/bench/flowpost_fill.py" "$work/db/pythonsqlite.db" "$2" "$flows" "$1"
  FLOWPOST_SETTINGS=$(printf 'EchoPayloads = no\nUploadBufferMiB = %s\n' "$3")
  write_config "http://127.0.0.1:$port/in"
  (cd "$work" && exec "$flowpost" > /dev/null 2> "$work/flowpost.err") &
  local post=$!
  sleep "$seconds"
  local kb
  kb=$(awk '/VmHWM/ {print $2}' "/proc/$post/status")
  kill -INT $post; wait $post || true
  echo "$kb / 1024" | bc -l
}
for round in $(seq "${ROUNDS:-1}"); do
  for mib in "${budgets[@]}"; do
    mixed=$(peak 1 $((exports + 1)) "$mib")
    large=$(peak "$flows" $((exports + 1)) "$mib")
    printf 'round %d UploadBufferMiB = %-5s 1 small + %d exports of %d flows: peak RSS %6.1f MiB; all %d large: %6.1f MiB\n' \
      "$round" "$mib" "$exports" "$flows" "$mixed" $((exports + 1)) "$large"
  done
done
