#!/usr/bin/env bash
# Two flowpost builds side by side in one run: for each bench, BEFORE with its defaults, AFTER
# with its defaults and AFTER with `Concurrency = 64`, one after the other, so that the machine's
# state is the same for all three. Drains stop after DRAIN_SECONDS (default 60).
#   bench/flowpost_compare.sh BEFORE AFTER [capacity|nginx|wan ...] (default: all three)
#   BENCH_EXPORTS: exports per drain (default: each bench's own)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(capacity nginx wan)
export DRAIN_SECONDS=${DRAIN_SECONDS:-60}
for bench in "${benches[@]}"; do
  for run in "before|$before|" "after|$after|" "after, Concurrency = 64|$after|Concurrency = 64"; do
    IFS='|' read -r label program settings <<< "$run"
    echo "== flowpost_$bench.sh, $label ($(uptime | sed 's/.*load/load/'))"
    FLOWPOST=$program FLOWPOST_SETTINGS=$settings bash "$here/flowpost_$bench.sh" ${BENCH_EXPORTS:-} 2>&1 |
      grep -v '^flowpost: export .* not accepted: status 503$' || true
  done
done
