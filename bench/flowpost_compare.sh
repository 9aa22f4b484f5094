#!/usr/bin/env bash
# Two flowpost builds side by side in one run: for each bench, BEFORE with its defaults, AFTER
# with its defaults and AFTER with `Concurrency = 64`, one after the other, so that the machine's
# state is the same for all three. Drains stop after DRAIN_SECONDS (default 60).
#   bench/flowpost_compare.sh BEFORE AFTER [capacity|nginx|wan ...] (default: all three)
#   BENCH_EXPORTS: exports per drain (default: each bench's own)
#   ROUNDS: the three runs repeated that many times, in turn, then each drain's medians (default 1)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(capacity nginx wan)
export DRAIN_SECONDS=${DRAIN_SECONDS:-60}
rounds=${ROUNDS:-1}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for bench in "${benches[@]}"; do
  for round in $(seq "$rounds"); do
    for run in "before|$before|" "after|$after|" "after, Concurrency = 64|$after|Concurrency = 64"; do
      IFS='|' read -r label program settings <<< "$run"
      echo "== flowpost_$bench.sh, $label, round $round ($(uptime | sed 's/.*load/load/'))"
      FLOWPOST=$program FLOWPOST_SETTINGS=$settings bash "$here/flowpost_$bench.sh" ${BENCH_EXPORTS:-} 2>&1 |
        grep -v '^flowpost: export .* not accepted: status 503$' | tee -a >(
          # "drain label   N exports of 24 flows in T s: R exports/s (...)" -> "build|drain|R"
          sed -nE 's/^(.*[^ ]) +[0-9]+ exports of 24 flows in .*: +([0-9]+) exports\/s.*/\1|\2/p' |
            sed "s/^/$label|/" >> "$results") || true
    done
  done
done
sleep 0.5  # the last results written
if [ "$rounds" -gt 1 ]; then
  # Each drain's median over the rounds, and the ratio of each round's adaptive run to the
  # Concurrency = 64 run right after it, as a median.
  echo "== medians of $rounds rounds: before | after | after, Concurrency = 64 | after / 64 (median of the rounds)"
  python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    build, drain, rate = line.rstrip("\n").split("|")
    runs.setdefault(drain, {}).setdefault(build, []).append(float(rate))
for drain, by in runs.items():
    before, after, fixed = (by.get(b, []) for b in ("before", "after", "after, Concurrency = 64"))
    med = lambda v: "%6.0f" % statistics.median(v) if v else "     -"
    ratio = statistics.median(a / f for a, f in zip(after, fixed)) if after and fixed else 0
    print("%-30s %s | %s | %s | %.2f" % (drain, med(before), med(after), med(fixed), ratio))
PY
fi
