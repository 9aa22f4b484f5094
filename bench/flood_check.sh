#!/usr/bin/env bash
# Flood check: the real flowtap on loopback while a hostile sender floods junk, template churn,
# 1-byte records, exports at and past the record limit, datagrams that park for good and
# oversized datagrams at full speed from several addresses, and a real exporter sends 10 flows
# per datagram at a steady rate. With --stall-store a second connection holds the database
# locked for the second half of the flood: parked datagrams and templates fill while flowtap
# stores, then both queues while it cannot, so that every bound is reached: the worst case for
# memory.
# Prints flowtap's peak resident memory (VmHWM), the datagrams the kernel dropped at the socket,
# and the real exporter's flows sent, stored and lost before flowtap could read them (the gaps
# in its sequence numbers, from /metrics). Fails when the peak reaches the limit, or when a flow
# of the real exporter that flowtap read is not stored; with --strict also when any flow of the
# real exporter is not stored, whether flowtap or the kernel lost it.
#   bench/flood_check.sh [--stall-store] [--strict] [SECONDS] [BUILD_DIR] [LIMIT_MIB]
#   (defaults: 20 s, build, 256 MiB; FLOOD_SENDERS hostile addresses, default 8;
#   FLOOD_FAMILY=ipv6: flowtap on its default socket (::, both families), the real exporter
#   sending from ::1 over IPv6 and the flood over IPv4;
#   FLOOD_MIX=memory floods with the memory-heaviest input only: the largest exports taken,
#   large datagrams that park for good, large templates)
set -euo pipefail
cd "$(dirname "$0")/.."
stall=0
strict=0
while [ "${1:-}" = --stall-store ] || [ "${1:-}" = --strict ]; do
  [ "$1" = --stall-store ] && stall=1
  [ "$1" = --strict ] && strict=1
  shift
done
seconds=${1:-20}
build=${2:-build}
limit_mib=${3:-256}
senders=${FLOOD_SENDERS:-8}
# Where the real exporter sends from, and flowtap's socket table in /proc/net.
real_source=127.0.0.3
host_args=(--host 127.0.0.1)
udp_table=/proc/net/udp
if [ "${FLOOD_FAMILY:-ipv4}" = ipv6 ]; then
  real_source=::1
  host_args=()
  udp_table=/proc/net/udp6
fi
rate=20
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; [ -n "${FLOOD_KEEP:-}" ] || rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/db"
printf '[DEFAULT]\nOrganizationId = 1\nPort = %s\nEchoStatements = no\nCollectorMetricsPort = 0\n' "$port" > "$work/config.ini"
(cd "$work" && exec "$OLDPWD/$build/collector/flowtap" "${host_args[@]}" > flowtap.out 2> flowtap.err) &
pid=$!
for _ in $(seq 100); do  # until the socket is bound
  grep -q ":$(printf '%04X' "$port") " "$udp_table" && break
  sleep 0.1
done

# Datagrams the kernel dropped at flowtap's socket (its receive buffer was full).
socket_drops() {
  awk -v p=":$(printf '%04X' "$port")" '$2 ~ p"$" {print $NF}' "$udp_table"
}

# The real exporter's flows stored, and its datagrams lost before flowtap read them (the gaps in
# its sequence numbers, from /metrics).
real_exporter_figures() {
  python3 - "$work/db/pythonsqlite.db" "$metrics_port" "$real_source" <<'PY'
import re, sqlite3, sys, urllib.request
c = sqlite3.connect(sys.argv[1], timeout=30)
stored = c.execute("select count(*) from netflow_detail d join netflow_master m on d.master_id = m.id "
                   "where m.ip_address = ?", (sys.argv[3],)).fetchone()[0]
text = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[2]}/metrics", timeout=10).read().decode()
def total(name):
    m = re.search(name + r'\{exporter="' + re.escape(sys.argv[3]) + r'",source="0",unit="datagrams"\} (\d+)', text)
    return int(m.group(1)) if m else 0
print(stored, total("flowtap_sequence_missing_total") - total("flowtap_sequence_late_total"))
PY
}

# The intake thread's CPU time (user and system) per datagram it read, in microseconds: the
# thread named flowtap-intake, or the one at nice -10 (a flowtap that does not name it). Read at
# the end of the flood; the datagrams read are those queued and those dropped at intake.
intake_cpu_per_datagram() {
  python3 - "$pid" "$metrics_port" <<'PY'
import os, re, sys, urllib.request
pid, port = sys.argv[1], sys.argv[2]
ticks = None
for task in os.listdir(f"/proc/{pid}/task"):
    try:
        comm = open(f"/proc/{pid}/task/{task}/comm").read().strip()
        fields = open(f"/proc/{pid}/task/{task}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    # After the name: state is field 3; utime 14, stime 15, nice 19 (man 5 proc).
    if comm == "flowtap-intake" or (ticks is None and fields[16] == "-10"):
        ticks = int(fields[11]) + int(fields[12])
text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
def total(pattern):
    return sum(int(float(v)) for v in re.findall("^" + pattern + r" (\S+)$", text, re.M))
read = total(r"flowtap_datagrams_received_total") + total(
    r'flowtap_datagrams_dropped_total\{cause="(?:oversized|not_allowed)"\}')
if ticks is None or read == 0:
    print("not measured (no intake thread found or nothing read)")
else:
    seconds = ticks / os.sysconf("SC_CLK_TCK")
    print(f"{seconds:.2f} s for {read} datagrams read, {seconds / read * 1e6:.1f} us each")
PY
}

if [ "$stall" = 1 ]; then
  python3 - "$work/db/pythonsqlite.db" "$seconds" > "$work/stall.txt" 2>&1 <<'PY' &
import sqlite3, sys, time
time.sleep(float(sys.argv[2]) / 2)
c = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
c.execute("begin exclusive")
print("locked", flush=True)
time.sleep(float(sys.argv[2]) / 2)
c.execute("commit")
PY
  staller=$!
fi
python3 bench/flood_sender.py "${FLOOD_MIX:-hostile}" "$port" "$seconds" "$senders" > "$work/hostile.txt" &
hostile=$!
# The real exporter goes on a second past the flood, so that a gap at the flood's end shows.
real_flows=$(python3 bench/flood_sender.py real "$port" "$((seconds + 1))" "$rate" "$real_source")
wait "$hostile"
[ "$stall" = 0 ] || wait "$staller"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: flowtap ended during the flood"
  tail -5 "$work/flowtap.err" "$work/flowtap.out"
  exit 1
fi
peak_flood=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
drops_flood=$(socket_drops)
metrics_port=$(sed -n 's|.*Serving metrics on http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$work/flowtap.out" | head -1)
intake_cpu=$(intake_cpu_per_datagram)
# What was queued during the flood is stored first: wait until every flow flowtap read is
# stored, or nothing more has been for 15 s.
stored=0
lost=0
still=0
while [ "$stored" -lt "$((real_flows - lost * 10))" ] && [ "$still" -lt 15 ]; do
  sleep 1
  read -r now lost < <(real_exporter_figures)
  if [ "$now" -eq "$stored" ]; then still=$((still + 1)); else still=0; fi
  stored=$now
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
pid=""
echo "flood (${FLOOD_MIX:-hostile}) of ${seconds}s from $senders addresses$([ "$stall" = 1 ] && echo ", the store locked for its second half"): $(cat "$work/hostile.txt") hostile datagrams sent"
echo "real exporter ($real_source): $real_flows flows sent in $((real_flows / 10)) datagrams, $stored stored, $lost datagrams lost before flowtap read them"
echo "datagrams dropped by the kernel at flowtap's socket: $drops_flood"
echo "intake thread CPU during the flood: $intake_cpu"
echo "peak RSS: $((peak / 1024)) MiB (at the end of the flood: $((peak_flood / 1024)) MiB; limit ${limit_mib} MiB)"
echo "flowtap's report lines:"
grep -E "(Dropped|Ignored|Forgot|The system dropped)" "$work/flowtap.out" | sed -E 's/^.*(Dropped|Ignored|Forgot|The system dropped) [0-9]+/\1 N/' |
  sort | uniq -c | sort -rn | head -12 | sed 's/^/  /'
ok=1
[ "$stored" -eq "$((real_flows - lost * 10))" ] ||
  { echo "FAIL: $((real_flows - lost * 10 - stored)) flows of the real exporter read by flowtap are not stored"; ok=0; }
[ "$strict" = 0 ] || [ "$stored" -eq "$real_flows" ] ||
  { echo "FAIL: $((real_flows - stored)) flows of the real exporter missing"; ok=0; }
[ "$((peak / 1024))" -lt "$limit_mib" ] || { echo "FAIL: peak RSS over ${limit_mib} MiB"; ok=0; }
[ "$ok" = 1 ] && echo "flood check passed"
[ "$ok" = 1 ]
