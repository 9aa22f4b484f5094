#!/usr/bin/env bash
# flowpost's peak resident memory with large exports and a slow endpoint: EXPORTS exports of FLOWS
# flows (one 8 KB datagram can carry that many) and an endpoint that answers after DELAY seconds,
# for each Concurrency setting given. Prints the peak (VmHWM) after SECONDS of running.
#   bench/flowpost_memory.sh [EXPORTS] [FLOWS] [DELAY] [SECONDS] [CONCURRENCY...]
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-300}
flows=${2:-2000}
delay=${3:-20}
seconds=${4:-25}
shift $(($# < 4 ? $# : 4))
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(1 adaptive 64 300)
"$endpoint_program" --delay "$delay" > "$work/endpoint.txt" &
for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/endpoint.txt")
extra=${FLOWPOST_SETTINGS:-}
for c in "${settings[@]}"; do
  FLOWPOST_SETTINGS=""
  rm -f "$work/db/pythonsqlite.db"*
  write_config "http://127.0.0.1:9/"
  (cd "$work" && timeout 2 "$flowpost" >/dev/null 2>&1 || true)
  python3 "$root/bench/flowpost_fill.py" "$work/db/pythonsqlite.db" "$exports" "$flows"
  FLOWPOST_SETTINGS=$(printf 'Concurrency = %s\nEchoPayloads = no\n%s' "$c" "$extra")
  write_config "http://127.0.0.1:$port/in"
  (cd "$work" && exec "$flowpost" > /dev/null 2> "$work/flowpost.err") &
  post=$!
  sleep "$seconds"
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$post/status")
  kill -INT $post; wait $post || true
  size=$(du -m "$work/db/pythonsqlite.db" | cut -f1)
  printf 'Concurrency = %-9s %d exports of %d flows (store %d MiB), answers after %s s: peak RSS %6.1f MiB\n' \
    "$c" "$exports" "$flows" "$size" "$delay" "$(echo "$peak / 1024" | bc -l)"
done
