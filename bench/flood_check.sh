#!/usr/bin/env bash
# Flood check: the real flowtap on loopback while a hostile sender floods junk, template churn,
# records under 4 bytes, exports past the record limit, datagrams that park for good and
# oversized datagrams at full speed, and a real exporter sends 10 flows per datagram at a steady
# rate. Reports flowtap's peak resident memory and fails unless every flow of the real exporter
# is stored and the peak stays under the limit.
#   bench/flood_check.sh [SECONDS] [BUILD_DIR] [LIMIT_MIB]    (defaults: 20, build, 256)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build}
limit_mib=${3:-256}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; [ -n "${FLOOD_KEEP:-}" ] || rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/db"
printf '[DEFAULT]\nOrganizationId = 1\nPort = %s\n' "$port" > "$work/config.ini"
(cd "$work" && exec "$OLDPWD/$build/collector/flowtap" --host 127.0.0.1 > flowtap.out 2> flowtap.err) &
pid=$!
sleep 1
python3 bench/flood_sender.py hostile "$port" "$seconds" > "$work/hostile.txt" &
hostile=$!
real_flows=$(python3 bench/flood_sender.py real "$port" "$seconds" 20)
wait "$hostile"
peak_during=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stored=0
for _ in $(seq 60); do  # what was queued during the flood is stored first
  stored=$(python3 - "$work/db/pythonsqlite.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=30)
print(c.execute("select count(*) from netflow_detail d join netflow_master m on d.master_id = m.id "
                "where m.ip_address = '127.0.0.3'").fetchone()[0])
PY
)
  [ "$stored" -ge "$real_flows" ] && break
  sleep 1
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill -TERM "$pid"
wait "$pid" || true
echo "hostile datagrams sent: $(cat "$work/hostile.txt") in ${seconds}s"
echo "real exporter flows sent: $real_flows, stored: $stored"
echo "peak RSS: $((peak / 1024)) MiB (at the end of the flood: $((peak_during / 1024)) MiB; limit ${limit_mib} MiB)"
echo "flowtap's report lines ($work):"
grep -E "^(Dropped|Ignored|Forgot|The system dropped)" "$work/flowtap.out" | sed 's/^/  /' | sort | uniq -c | sort -rn | head -12
ok=1
[ "$stored" -eq "$real_flows" ] || { echo "FAIL: flows of the real exporter missing"; ok=0; }
[ "$((peak / 1024))" -lt "$limit_mib" ] || { echo "FAIL: peak RSS over ${limit_mib} MiB"; ok=0; }
[ "$ok" = 1 ] && echo "flood check passed"
[ "$ok" = 1 ]
