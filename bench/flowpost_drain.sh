#!/usr/bin/env bash
# Fills a store with EXPORTS exports of 24 flows, lets the real flowpost drain it into a local
# endpoint that accepts everything (plain HTTP, then HTTPS with a test authority), and reports
# exports per second for each.
#   bench/flowpost_drain.sh [EXPORTS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exports=${1:-20000}
bash "$root/scripts/build.sh" build >/dev/null
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/db" "$work/certs"
bash "$root/tests/support/make_test_ca.sh" "$work/certs"
echo 200 > "$work/script.txt"

fill() {
  rm -f "$work/db/pythonsqlite.db"*
  # flowpost's own schema step creates the tables and the index; then both are filled.
  printf '[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = http://127.0.0.1:9/\nAuthToken = bench\n' > "$work/config.ini"
  (cd "$work" && timeout 2 "$root/build/uploader/flowpost" >/dev/null 2>&1 || true)
  python3 - "$work/db/pythonsqlite.db" "$exports" <<'PY'
import sqlite3, sys
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
cols = ["IPV4_SRC_ADDR", "IPV4_DST_ADDR", "IN_BYTES", "IN_PKTS", "FIRST_SWITCHED", "LAST_SWITCHED",
        "INPUT_SNMP", "OUTPUT_SNMP", "L4_SRC_PORT", "L4_DST_PORT", "PROTOCOL", "TCP_FLAGS", "SRC_TOS",
        "SRC_MASK", "DST_MASK", "SRC_AS", "DST_AS", "IPV4_NEXT_HOP", "DIRECTION", "IP_PROTOCOL_VERSION"]
db.execute("begin")
for m in range(1, n + 1):
    db.execute("insert into netflow_master values (?, 42, '192.0.2.1', '2055', '1700000000.5')", (m,))
    for f in range(24):
        db.execute("insert into netflow_detail(master_id, %s) values (?%s)" % (", ".join(cols), ", ?" * len(cols)),
                   [m, "10.0.%d.%d" % (m % 256, f), "192.0.2.9"] + [str(1000 + f)] * 15 + ["0.0.0.0", "1", "4"][:3])
db.commit()
PY
}

drain() {  # scheme, stub arguments...
  local scheme=$1
  shift
  fill
  python3 "$root/tests/support/http_stub.py" --script "$work/script.txt" --log /dev/null "$@" > "$work/stub.txt" &
  local stub=$!
  sleep 0.5
  local port
  port=$(awk '/PORT/ {print $2}' "$work/stub.txt")
  printf '[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = %s://localhost:%s/in\nAuthToken = bench\nCaFile = %s\n' \
    "$scheme" "$port" "$work/certs/ca.pem" > "$work/config.ini"
  local begin end
  begin=$(date +%s.%N)
  (cd "$work" && exec "$root/build/uploader/flowpost" > /dev/null) &
  local post=$!
  while [ "$(sqlite3 "$work/db/pythonsqlite.db" 'select count(*) from netflow_master')" != 0 ]; do sleep 0.2; done
  end=$(date +%s.%N)
  kill -INT $post; wait $post || true
  kill $stub; wait $stub 2>/dev/null || true
  awk -v n="$exports" -v b="$begin" -v e="$end" -v s="$scheme" \
    'BEGIN {printf "%s: %d exports of 24 flows in %.1f s: %.0f exports/s\n", s, n, e - b, n / (e - b)}'
}

drain http
drain https --cert "$work/certs/server.pem" --key "$work/certs/server.key"
