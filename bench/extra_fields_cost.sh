#!/usr/bin/env bash
# What ExtraFields = yes costs flowtap's storing: the same NetFlow v9 exports (24 flows, each with
# three elements that have no column, as softflowd sends them) into flowtap with the setting off
# and on, alternated at each rate so that this machine's drift falls on both alike. Prints
# bench/collector_rate.sh's line for each run, then per rate whether each kept up and the CPU
# of "yes" against "no", of the whole process and of the storing thread (flowtap's main thread,
# which takes most of the CPU and sets the ceiling).
#   bench/extra_fields_cost.sh [DURATION] [RATE ...]   (rates in datagrams of 24 flows per second)
# Run it under `flock /tmp/heavy.lock` on a shared machine, and say what else ran (uptime).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration=${1:-30}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(3000 4000 5000 6000)
cmake --build "$root/build" --target flowtap >/dev/null
echo "load before: $(uptime)"
run() {  # setting, rate
  SKIP_BUILD=1 FLOWTAP_ARGS=--quiet NF9GEN_ARGS=-x FLOWTAP_SETTINGS="ExtraFields = $1" \
    bash "$root/bench/collector_rate.sh" "$duration" "$2" | head -1
}
summary=()
for rate in "${rates[@]}"; do
  off=$(run no "$rate")
  echo "ExtraFields = no:  $off"
  on=$(run yes "$rate")
  echo "ExtraFields = yes: $on"
  cpu() { sed -E 's/.*cpu [0-9]+% \(([0-9.]+)s\).*/\1/' <<< "$1"; }
  storing() { sed -E 's/.*\(flowtap\) ([0-9.]+)s.*/\1/' <<< "$1"; }
  kept() { grep -q "NOT kept up" <<< "$1" && echo "not kept up" || echo "kept up"; }
  summary+=("$(awk -v r="$rate" -v a="$(cpu "$off")" -v b="$(cpu "$on")" -v ka="$(kept "$off")" \
    -v kb="$(kept "$on")" -v sa="$(storing "$off")" -v sb="$(storing "$on")" \
    'BEGIN {printf "rate %5d: no %s, yes %s; CPU yes/no %.2f (%.2fs / %.2fs), storing thread %.2f (%.2fs / %.2fs)", r, ka, kb, b / a, b, a, sb / sa, sb, sa}')")
done
echo "load after: $(uptime)"
printf '%s\n' "${summary[@]}"
