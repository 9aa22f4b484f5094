#!/usr/bin/env bash
# flowtap's storing against what SQLite alone does on this machine, side by side in one run:
# before each rate, bench/sqlite_ceiling (the same rows into the same schema, same durability);
# then bench/collector_rate.sh with --quiet at that rate. This machine's speed drifts from minute
# to minute, so each rate is set against the reference run just before it. Prints, per rate,
# whether flowtap kept up and its whole-process CPU per million flows, each as a ratio of that
# reference; then, conservatively, the highest rate kept up as a share of the fastest reference
# run, and the CPU per million flows at that rate against the cheapest reference run.
#   bench/storing_ceiling.sh [DURATION] [RATE ...]   (rates in datagrams of 24 flows per second)
# FLOWTAP=PATH measures another flowtap build against the same reference.
# Run it under `flock /tmp/heavy.lock` on a shared machine, and say what else ran (uptime).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration=${1:-30}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(4000 5000 5500 6000 6500)
cmake --build "$root/build" --target flowtap sqlite_ceiling >/dev/null
echo "load before: $(uptime)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
best_rate=0
best_cpm=0
fastest_ref=0
cheapest_ref=1000000
for rate in "${rates[@]}"; do
  rm -f "$work"/ref.db*
  ref=$("$root/build/bench/sqlite_ceiling" "$work/ref.db" 20000)
  echo "$ref"
  ref_rate=$(sed -E 's/.*: ([0-9]+) rows\/s.*/\1/' <<< "$ref")
  ref_cpu=$(sed -E 's/.* ([0-9.]+) CPU s per million rows/\1/' <<< "$ref")
  line=$(SKIP_BUILD=1 FLOWTAP_ARGS=--quiet bash "$root/bench/collector_rate.sh" "$duration" "$rate" | head -1)
  echo "$line"
  flows_offered=$(sed -E 's/^rate +[0-9]+ dgram\/s \( *([0-9]+) flows\/s\).*/\1/' <<< "$line")
  flows=$(sed -E 's/.*stored +[0-9]+ exports +([0-9]+) flows.*/\1/' <<< "$line")
  cpu_s=$(sed -E 's/.*cpu [0-9]+% \(([0-9.]+)s\).*/\1/' <<< "$line")
  summary=$(awk -v f="$flows_offered" -v r="$ref_rate" -v c="$cpu_s" -v n="$flows" -v rc="$ref_cpu" 'BEGIN {
    cpm = n > 0 ? c / n * 1e6 : 0
    printf "offered %.1f%% of the reference rate; CPU %.2f s per million flows = %.2fx the reference", 100 * f / r, cpm, cpm / rc }')
  echo "    $summary"
  fastest_ref=$(awk -v a="$ref_rate" -v b="$fastest_ref" 'BEGIN { print (a > b) ? a : b }')
  cheapest_ref=$(awk -v a="$ref_cpu" -v b="$cheapest_ref" 'BEGIN { print (a < b) ? a : b }')
  if [[ $line == *": kept up;"* ]] && [ "$flows_offered" -gt "$best_rate" ]; then
    best_rate=$flows_offered
    best_cpm=$(awk -v c="$cpu_s" -v n="$flows" 'BEGIN { printf "%.2f", (n > 0 ? c / n * 1e6 : 0) }')
  fi
done
awk -v b="$best_rate" -v r="$fastest_ref" -v c="$best_cpm" -v rc="$cheapest_ref" 'BEGIN {
  printf "highest rate kept up: %d flows/s = %.1f%% of the fastest reference run (%d rows/s); its CPU %.2f s per million flows = %.2fx the cheapest reference run (%.2f s)\n", b, 100 * b / r, r, c, c / rc, rc }'
echo "load after: $(uptime)"
