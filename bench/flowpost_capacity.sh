#!/usr/bin/env bash
# flowpost draining a filled store into endpoints of small capacity: a server with a listen
# backlog of 5 that answers at once, and one that serves 8 requests at a time (10 ms each) and
# answers 503 beyond. Prints exports/s, the requests it took, the share answered 503 and the
# exports accepted twice (there must be none: no request went without an answer).
#   bench/flowpost_capacity.sh [EXPORTS]
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-3000}
[ -n "${FLOWPOST:-}" ] || bash "$root/scripts/build.sh" build >/dev/null

run() {  # label, backlog, capacity, service seconds
  python3 "$root/bench/capacity_endpoint.py" "$2" "$3" "$4" "$work/count.json" > "$work/endpoint.txt" &
  local server=$!
  for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
  local port
  port=$(awk '/PORT/ {print $2}' "$work/endpoint.txt")
  drain "$1" "$exports" "http://127.0.0.1:$port/in"
  kill -TERM $server; wait $server || true
  python3 -c 'import json, sys; c = json.load(open(sys.argv[1])); n = c["requests"]
print("    %d requests, %.1f%% answered 503, %d exports accepted, %d accepted twice" % (n, 100.0 * c["503"] / max(n, 1), c["accepted_keys"], c["duplicates"]))' "$work/count.json"
}

run "backlog 5, answers at once" 5 0 0
run "8 at a time, 10 ms, 503" 1024 8 0.01
