#!/usr/bin/env bash
# flowpost draining a filled store into a 3-broker Kafka cluster on loopback (librdkafka's mock
# brokers, tests/kafka/kafka_mock_cluster), without compression and with lz4: exports per second.
# The cluster consumes nothing while flowpost drains (the measured program has the 2 cores to
# itself); once it is stopped it counts what the topic holds. Every offset is one message, so the
# messages written must equal the exports (fewer: lost; more: written twice). The mock brokers
# keep only about 5 MB of each partition's log: the idempotency keys are checked on the messages
# still kept, which must all be there and all differ.
#   bench/flowpost_kafka.sh [EXPORTS]        (default 20000; FLOWPOST=path, FLOWPOST_SETTINGS)
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-20000}
cluster=$root/build/tests/kafka_mock_cluster
run() {  # label, settings lines
  "$cluster" flows --no-values --at-end > "$work/cluster.out" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q '^bootstrap ' "$work/cluster.out" 2>/dev/null && break; sleep 0.1; done
  local servers
  servers=$(sed -n 's/^bootstrap //p' "$work/cluster.out")
  FLOWPOST_SETTINGS="${FLOWPOST_SETTINGS:-}
$2" drain "$1" "$exports" "kafka://$servers/flows"
  kill -INT "$pid"; wait "$pid" || true
  local written kept expected distinct
  written=$(sed -n 's/^written .*"high": \([0-9]*\).*/\1/p' "$work/cluster.out" | awk '{n += $1} END {print n + 0}')
  expected=$(sed -n 's/^written .*"low": \([0-9]*\), "high": \([0-9]*\).*/\2 - \1/p' "$work/cluster.out" |
    awk '{n += $1 - $3} END {print n + 0}')
  kept=$(grep -c '^message ' "$work/cluster.out" || true)
  distinct=$(grep -o '"idempotency-key": "[^"]*"' "$work/cluster.out" | sort -u | wc -l)
  echo "  written to the topic: $written messages of $exports exports; of the $expected kept, $kept read, with $distinct distinct idempotency keys"
  if [ "$written" != "$exports" ] || [ "$kept" != "$expected" ] || [ "$distinct" != "$kept" ]; then
    echo "  DELIVERY CHECK FAILED" >&2
  fi
}
run "kafka, no compression" ""
run "kafka, lz4" "Compression = lz4"
