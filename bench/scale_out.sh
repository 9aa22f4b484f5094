#!/usr/bin/env bash
# Scale-out: one flowtap against several side by side on one machine, each instance in its own
# working folder with its own store and port, as flowtap@NAME runs them. The same total load of
# NetFlow v9 (24 flows per datagram, nf9gen) is split evenly over the instances; for each count
# of instances prints what was sent and stored, the loss, how long storing took past the
# senders' end, and the flows stored per second from the first datagram to the last one stored.
# The instances run quiet (EchoStatements = no), as the packaged services do.
#   bench/scale_out.sh [DURATION] [TOTAL_RATE] [INSTANCES ...]   (defaults: 10 s, 8000 dgram/s, 1 2)
# Uses an existing build (BUILD_DIR, default build) and bench/nf9gen.c.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration=${1:-10}
total_rate=${2:-8000}
shift 2 || shift $#
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2)
build="$root/${BUILD_DIR:-build}"
gen_src="$root/bench/nf9gen.c"
gen="$build/nf9gen"
gcc -O2 -Wall -o "$gen" "$gen_src"

free_port() {
  python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
stored_of() {
  sqlite3 "$1/db/pythonsqlite.db" "select count(*) from netflow_master" 2>/dev/null || echo 0
}

for n in "${counts[@]}"; do
  rate=$((total_rate / n))
  count=$((rate * duration))
  dirs=() pids=() ports=()
  for i in $(seq 1 "$n"); do
    dir=$(mktemp -d)
    mkdir "$dir/db"
    port=$(free_port)
    printf '[DEFAULT]\nOrganizationId = 42\nPort = %s\nEchoStatements = no\nStatsSeconds = 0\n' "$port" > "$dir/config.ini"
    (cd "$dir" && exec "$build/collector/flowtap" --host 127.0.0.1 > out.txt 2> err.txt) &
    pids+=($!) dirs+=("$dir") ports+=("$port")
  done
  for port in "${ports[@]}"; do  # until every socket is bound
    for _ in $(seq 100); do
      grep -q ":$(printf '%04X' "$port") " /proc/net/udp && break
      sleep 0.1
    done
  done
  start=$(date +%s.%N)
  gens=()
  for i in $(seq 0 $((n - 1))); do
    "$gen" -p "${ports[$i]}" -n "$count" -r "$rate" -R 24 -o $((i * count * 24)) > /dev/null &
    gens+=($!)
  done
  wait "${gens[@]}"
  sent_at=$(date +%s.%N)
  # Storing catches up, or stops moving for 2 s (the rest is lost).
  prev=-1 still=0
  while true; do
    total=0
    for dir in "${dirs[@]}"; do total=$((total + $(stored_of "$dir"))); done
    [ "$total" -ge $((count * n)) ] && break
    if [ "$total" = "$prev" ]; then still=$((still + 1)); else still=0; fi
    [ $still -ge 10 ] && break
    prev=$total
    sleep 0.2
  done
  done_at=$(date +%s.%N)
  drops=0
  for i in $(seq 0 $((n - 1))); do
    d=$(awk -v p=":$(printf '%04X' "${ports[$i]}")" '$2 ~ p {print $NF}' /proc/net/udp | head -1)
    drops=$((drops + ${d:-0}))
    kill -INT "${pids[$i]}"
  done
  wait "${pids[@]}" || true
  flows=0
  for dir in "${dirs[@]}"; do
    flows=$((flows + $(sqlite3 "$dir/db/pythonsqlite.db" "select count(*) from netflow_detail")))
    rm -rf "$dir"
  done
  awk -v n="$n" -v rate="$rate" -v sent=$((count * n * 24)) -v flows="$flows" -v drops="$drops" \
    -v start="$start" -v sent_at="$sent_at" -v done_at="$done_at" 'BEGIN {
      printf "%d instance(s) at %d dgram/s each (%d flows/s in all): sent %d flows, stored %d, lost %d (socket drops %d datagrams); storing done %.1f s after sending; %.0f flows/s stored\n",
        n, rate, n * rate * 24, sent, flows, sent - flows, drops, done_at - sent_at, flows / (done_at - start) }'
done
