#!/usr/bin/env bash
# Sends NetFlow v9 datagrams of 24 flows (20 fields each) at fixed rates into the real flowtap on
# loopback, for DURATION seconds per rate, and reports what was sent and stored, the kernel's
# drops on flowtap's own socket, CPU and peak memory. Prints one line per rate. A rate is kept
# up when nothing was lost and storing finished within 2 s of the sender's end: the queues did
# not grow. The highest rate kept up is the collector's sustained loss-free rate on this machine
# (a short run only shows how much a burst the queues absorb, hence 30 s by default).
#   bench/collector_rate.sh [DURATION] [RATE ...]   (rates in datagrams per second)
# FLOWTAP=PATH runs another flowtap build; FLOWTAP_ARGS adds options to its command line, e.g.
# FLOWTAP_ARGS=--quiet;
# FLOWTAP_SETTINGS lines to its config.ini, e.g. "ExtraFields = yes"; NF9GEN_ARGS options to the
# generator, e.g. -x (each flow also carries three elements without a column).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration=${1:-30}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(2000 3000 4000 5000 6000)
gen_src="$root/bench/nf9gen.c"
# SKIP_BUILD=1: the caller has built build/collector/flowtap already.
[ -n "${SKIP_BUILD:-}" ] || bash "$root/scripts/build.sh" build >/dev/null
gen="$root/build/nf9gen"
gcc -O2 -Wall -o "$gen" "$gen_src"
port=$(python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
hex_port=$(printf '%04X' "$port")
# CPU ticks of each of flowtap's threads: "tid (name) ticks" a line.
thread_ticks() {
  local task
  for task in /proc/$1/task/*; do awk '{print $1, $2, $14 + $15}' "$task/stat" 2>/dev/null || true; done
}

for rate in "${rates[@]}"; do
  work=$(mktemp -d)
  mkdir "$work/db"
  printf '[DEFAULT]\nOrganizationId = 42\nPort = %s\n%s\n' $port "${FLOWTAP_SETTINGS:-}" > "$work/config.ini"
  (cd "$work" && exec "${FLOWTAP:-$root/build/collector/flowtap}" --host 127.0.0.1 ${FLOWTAP_ARGS:-} > "$work/out.txt" 2> "$work/err.txt") &
  pid=$!
  sleep 0.5
  count=$((rate * duration))
  start_ticks=$(awk '{print $14+$15}' /proc/$pid/stat)
  thread_start=$(thread_ticks $pid)
  "$gen" -p $port -n $count -r "$rate" -R 24 ${NF9GEN_ARGS:-} > /dev/null
  sent_at=$(date +%s.%N)
  # Let storing catch up (how long it takes shows whether the rate is sustained), then read the
  # socket's drops while flowtap still holds it.
  python3 "$root/bench/wait_stored.py" "$work/db/pythonsqlite.db" "$count" > /dev/null
  caught_up=$(awk -v a="$sent_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  drops=$(awk -v p=":$hex_port" '$2 ~ p {print $NF}' /proc/net/udp | head -1)
  end_ticks=$(awk '{print $14+$15}' /proc/$pid/stat)
  thread_end=$(thread_ticks $pid)
  peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  kill -INT $pid
  wait $pid || true
  flows=$(sqlite3 "$work/db/pythonsqlite.db" "select count(*) from netflow_detail")
  exports=$(sqlite3 "$work/db/pythonsqlite.db" "select count(*) from netflow_master")
  hz=$(getconf CLK_TCK)
  # Each thread's CPU seconds in the run; the unnamed main thread ("flowtap") is the storing one.
  threads=$(awk -v hz="$hz" 'NR == FNR {start[$1] = $3; next}
    {t[$2] += $3 - start[$1]} END {for (n in t) printf "%s %.2fs, ", n, t[n] / hz}' \
    <(echo "$thread_start") <(echo "$thread_end") | sed 's/, $//')
  cpu=$(awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v d="$duration" 'BEGIN {printf "%.0f", 100 * t / hz / d}')
  cpu_s=$(awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
  lost=$((count - exports))
  kept_up=$(awk -v lost="$lost" -v c="$caught_up" 'BEGIN {print (lost == 0 && c <= 2.0) ? "kept up" : "NOT kept up"}')
  printf 'rate %6d dgram/s (%7d flows/s): %s; sent %7d, stored %7d exports %8d flows, lost %6d, socket drops %s, storing done %ss after sending, cpu %s%% (%ss), peak %d MiB, stdout %d MiB; threads %s\n' \
    "$rate" $((rate * 24)) "$kept_up" "$count" "$exports" "$flows" "$lost" "${drops:-?}" "$caught_up" "$cpu" "$cpu_s" $((peak_kb / 1024)) \
    $(($(stat -c %s "$work/out.txt") / 1048576)) "$threads"
  grep -v '^ insert' "$work/out.txt" | grep -iE 'drop|ignor|locked' | sed 's/^/    /' | head -5 || true
  rm -rf "$work"
done
