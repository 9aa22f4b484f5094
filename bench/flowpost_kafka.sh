#!/usr/bin/env bash
# flowpost draining a filled store into a 3-broker Kafka cluster on loopback (librdkafka's mock
# brokers, tests/kafka/kafka_mock_cluster; they consume the topic too, on the same 2 cores),
# without compression and with lz4: exports per second, and the messages the consumer saw. The
# mock keeps only about 5 MB of each partition's log, and the bench's exports all come from one
# exporter (one partition): past that the count falls short by what the mock dropped.
#   bench/flowpost_kafka.sh [EXPORTS]        (default 20000; FLOWPOST=path, FLOWPOST_SETTINGS)
set -euo pipefail
source "$(dirname "$0")/flowpost_common.sh"
exports=${1:-20000}
cluster=$root/build/tests/kafka_mock_cluster
run() {  # label, settings lines
  "$cluster" flows --no-values > "$work/cluster.out" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q '^bootstrap ' "$work/cluster.out" 2>/dev/null && break; sleep 0.1; done
  local servers
  servers=$(sed -n 's/^bootstrap //p' "$work/cluster.out")
  FLOWPOST_SETTINGS="${FLOWPOST_SETTINGS:-}
$2" drain "$1" "$exports" "kafka://$servers/flows"
  for _ in $(seq 300); do
    [ "$(grep -c '^message ' "$work/cluster.out")" -ge "$exports" ] && break
    sleep 0.1
  done
  echo "  messages on the topic: $(grep -c '^message ' "$work/cluster.out") of $exports"
  kill "$pid"; wait "$pid" || true
}
run "kafka, no compression" ""
run "kafka, lz4" "Compression = lz4"
