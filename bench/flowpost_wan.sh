#!/usr/bin/env bash
# flowpost draining a filled store into an endpoint that answers every POST after 20 ms, as a
# web service one WAN round trip away does (plain HTTP/1.1 on loopback).
#   bench/flowpost_wan.sh [EXPORTS] [DELAY_SECONDS]
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-20000}
delay=${2:-0.02}
[ -n "${FLOWPOST:-}" ] || bash "$root/scripts/build.sh" build >/dev/null
"$endpoint_program" --delay "$delay" > "$work/endpoint.txt" &
for _ in $(seq 50); do grep -q PORT "$work/endpoint.txt" && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/endpoint.txt")
drain "answer after ${delay}s" "$exports" "http://127.0.0.1:$port/in"
