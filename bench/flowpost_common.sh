# Shared by the flowpost benchmarks (sourced): a throwaway working folder, filling its store, and
# timing flowpost while it drains the store into an endpoint.
#   FLOWPOST: the program to measure (default build/uploader/flowpost)
#   FLOWPOST_SETTINGS: extra config.ini lines, for instance "Concurrency = 1"
#   DRAIN_SECONDS: a drain still going after that long is stopped, and its rate is of the exports
#     delivered by then (default: none)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flowpost=${FLOWPOST:-$root/build/uploader/flowpost}
endpoint_program=$root/build/bench/delayed_endpoint  # the endpoint that answers after a delay
work=$(mktemp -d)
chmod 755 "$work"
mkdir "$work/db" "$work/certs"
cleanup() {
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_config() {  # end point
  # CaFile only where a benchmark made the test authority: flowpost refuses one it cannot read.
  local ca=""
  [ -f "$work/certs/ca.pem" ] && ca="CaFile = $work/certs/ca.pem"
  printf '[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = %s\nAuthToken = bench\n%s\n%s\n' \
    "$1" "$ca" "${FLOWPOST_SETTINGS:-}" > "$work/config.ini"
}

fill() {  # exports
  rm -f "$work/db/pythonsqlite.db"*
  # flowpost's own schema step creates the tables and the index.
  FLOWPOST_SETTINGS="" write_config "http://127.0.0.1:9/"
  (cd "$work" && timeout 2 "$flowpost" >/dev/null 2>&1 || true)
  python3 "$root/bench/flowpost_fill.py" "$work/db/pythonsqlite.db" "$1"
}

backlog() {
  sqlite3 -cmd '.timeout 5000' "$work/db/pythonsqlite.db" 'select count(*) from netflow_master'
}

drain() {  # label, exports, end point: prints exports per second
  local label=$1 exports=$2
  fill "$exports"
  write_config "$3"
  local begin end
  begin=$(date +%s.%N)
  (cd "$work" && exec "$flowpost" > /dev/null 2> "$work/flowpost.err") &
  local post=$!
  local left=0 status=0
  left=$(python3 "$root/bench/wait_drained.py" "$work/db/pythonsqlite.db" $post "${DRAIN_SECONDS:-0}") ||
    status=$?
  if [ $status != 0 ]; then
    echo "flowpost ended: $(cat "$work/flowpost.err")" >&2
    return 1
  fi
  [ "$left" = 0 ] || echo "$label: stopped after $DRAIN_SECONDS s with $left exports left" >&2
  end=$(date +%s.%N)
  kill -INT $post; wait $post || true
  exports=$((exports - left))
  # A figure is only worth something if nothing failed on the way.
  if [ -s "$work/flowpost.err" ]; then
    echo "$label: flowpost reported failures:" >&2
    head -3 "$work/flowpost.err" >&2
  fi
  awk -v n="$exports" -v b="$begin" -v e="$end" -v s="$label" \
    'BEGIN {printf "%-28s %6d exports of 24 flows in %6.1f s: %6.0f exports/s (%.0f flows/s)\n", s, n, e - b, n / (e - b), 24 * n / (e - b)}'
}
