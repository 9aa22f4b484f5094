#!/usr/bin/env bash
# The whole agent: flowtap fed NetFlow v9 (24 flows per datagram) by the load generator for
# SECONDS at FLOWS_PER_S while flowpost forwards to an endpoint that answers after 20 ms. Prints
# the flows sent, stored and received (every flow once: requests = distinct Idempotency-Keys),
# the peak backlog and how long after the sender stopped the backlog was gone.
#   bench/flowpost_agent.sh [SECONDS] [FLOWS_PER_S]
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
seconds=${1:-30}
flows_per_s=${2:-50000}
gen_src="$root/bench/nf9gen.c"
[ -n "${FLOWPOST:-}" ] || bash "$root/scripts/build.sh" build >/dev/null
gcc -O2 -Wall -o "$work/nf9gen" "$gen_src"
rate=$((flows_per_s / 24))
datagrams=$((rate * seconds))

"$endpoint_program" --delay 0.02 --count "$work/count.json" > "$work/endpoint.txt" &
endpoint=$!
for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
udp_port=$(python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
write_config "http://127.0.0.1:$(awk '/PORT/ {print $2}' "$work/endpoint.txt")/in"
sed -i "s/^Port = .*/Port = $udp_port/" "$work/config.ini"
(cd "$work" && exec "$root/build/collector/flowtap" --host 127.0.0.1 > /dev/null 2> "$work/flowtap.err") &
tap=$!
sleep 1
(cd "$work" && exec "$flowpost" > /dev/null 2> "$work/flowpost.err") &
post=$!
sleep 0.5

peak=0
current=0
sample() {  # the backlog now, and the largest seen
  current=$(backlog 2>/dev/null || echo "$current")
  if [ "$current" -gt "$peak" ]; then peak=$current; fi
}
"$work/nf9gen" -p "$udp_port" -n "$datagrams" -r "$rate" -R 24 > /dev/null &
gen=$!
while kill -0 $gen 2>/dev/null; do sample; sleep 0.5; done
stopped=$(date +%s.%N)
sample
at_stop=$current
emptied=""
for _ in $(seq 240); do
  sleep 0.5
  sample
  if [ "$current" = 0 ]; then emptied=$(date +%s.%N); break; fi
done
kill -INT $post; wait $post || true
kill -INT $tap; wait $tap || true
kill -TERM $endpoint; wait $endpoint || true
stored_left=$(backlog)
python3 - "$work/count.json" "$datagrams" "$peak" "$at_stop" "$stopped" "${emptied:-}" "$stored_left" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
datagrams, peak, at_stop, stopped, emptied, left = int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5]), sys.argv[6], sys.argv[7]
print("sent %d flows in %d datagrams; endpoint received %d flows in %d requests, %d distinct keys (most held at once %d)"
      % (datagrams * 24, datagrams, c["flows"], c["requests"], c["distinct_keys"], c["most_held"]))
print("backlog: peak %s exports, %s when the sender stopped, %s" % (peak, at_stop,
      "gone %.1f s after it stopped" % (float(emptied) - stopped) if emptied else "not gone 120 s after it stopped (%s left)" % left))
PY
echo "flowtap stderr: $(head -c 300 "$work/flowtap.err")"
echo "flowpost stderr: $(head -c 300 "$work/flowpost.err")"
