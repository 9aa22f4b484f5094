#!/usr/bin/env bash
# flowpost killed again and again (a crash loop under a supervisor): EXPORTS exports of 24 flows
# and an endpoint that answers after DELAY seconds; flowpost is started, killed with SIGKILL after
# RUN seconds, KILLS times in a row. Prints the exports delivered (deleted from the store) in all,
# and per second of running. With the adaptive limit kept in the store each start goes on from
# the limit it had found; before, each start climbed from 4 again.
#   bench/flowpost_restarts.sh [EXPORTS] [KILLS] [RUN] [DELAY]   FLOWPOST=PATH: another build
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-20000}
kills=${2:-20}
run=${3:-0.6}
delay=${4:-0.02}
"$endpoint_program" --delay "$delay" > "$work/endpoint.txt" &
for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/endpoint.txt")
fill "$exports"
FLOWPOST_SETTINGS='EchoPayloads = no'
write_config "http://127.0.0.1:$port/in"
for _ in $(seq "$kills"); do
  (cd "$work" && exec "$flowpost" > /dev/null 2>> "$work/flowpost.err") &
  post=$!
  sleep "$run"
  kill -KILL $post; wait $post 2>/dev/null || true
done
left=$(backlog)
awk -v n=$((exports - left)) -v k="$kills" -v r="$run" -v d="$delay" \
  'BEGIN {printf "%d kills after %.1f s each, answers after %.3f s: %d exports delivered, %.0f per second of running\n", k, r, d, n, n / (k * r)}'
