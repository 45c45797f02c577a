#!/usr/bin/env bash
# make demo-kafka: the demo's path with a Kafka source. Starts ferrow-kafka-mock
# (librdkafka's mock cluster), fills a topic of 8 partitions with JSON events,
# ships them through `ferrow start` (one consumer group member) to a local
# receiver and checks that every record arrived once. Everything lives in
# $DEMO (default build/demo-kafka); no process is left behind, also on failure.
set -euo pipefail

BUILD=${BUILD:-build}
DEMO=${DEMO:-$BUILD/demo-kafka}
RECORDS=${RECORDS:-100000}
PARTITIONS=${PARTITIONS:-8}
WAIT_SECONDS=${WAIT_SECONDS:-180}

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for b in ferrow ferrow-receiver ferrow-kafka-mock; do
  [ -x "$BUILD/bin/$b" ] || { echo "demo-kafka: build first (make demo-kafka does)" >&2; exit 1; }
done

receiver_pid=""
mock_pid=""
started=0

. "$root/scripts/demo-common.sh"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "$started" = 1 ]; then stop_demo_ferrow; fi
  end_processes "$receiver_pid" "$mock_pid"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One command to the mock, one answer back.
mock() {
  echo "$*" >&"${MOCK[1]}"
  local answer
  read -r answer <&"${MOCK[0]}"
  [ "$answer" = ok ] || { echo "demo-kafka: mock: $* -> $answer" >&2; exit 1; }
}

rm -rf "$DEMO"
mkdir -p "$DEMO/received"
DEMO=$(cd "$DEMO" && pwd)
cmake --install "$BUILD" --component tree --prefix "$DEMO" >/dev/null

say "starting ferrow-kafka-mock (librdkafka's mock cluster, 3 brokers)"
coproc MOCK { "$BUILD/bin/ferrow-kafka-mock" --brokers 3 2>"$DEMO/mock.err"; }
mock_pid=$MOCK_PID
read -r first <&"${MOCK[0]}"
bootstrap=${first#bootstrap }
echo "bootstrap servers: $bootstrap"
brokers_json=$(printf '"%s",' ${bootstrap//,/ })
brokers_json=${brokers_json%,}
mock create demo "$PARTITIONS"
mock produce demo 0 "$RECORDS" 300 lz4
echo "topic demo: $RECORDS records over $PARTITIONS partitions"

say "starting ferrow-receiver on 127.0.0.1"
"$BUILD/bin/ferrow-receiver" --host 127.0.0.1 --port 0 --port-file "$DEMO/receiver.port" \
  --data-dir "$DEMO/received" --appids demo-kafka >"$DEMO/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$DEMO/receiver.port" ] && break; sleep 0.1; done
[ -s "$DEMO/receiver.port" ] || { echo "demo-kafka: the receiver did not start" >&2; exit 1; }
port=$(cat "$DEMO/receiver.port")

say "configuration ($DEMO/conf/daemon.json)"
cat >"$DEMO/conf/daemon.json" <<JSON
{
  "push_url": "http://127.0.0.1:$port",
  "http_compress": "lz4",
  "datasource": [
    {
      "type": "kafka",
      "app_id": "demo-kafka",
      "data_type": "qv",
      "topic": "demo",
      "brokers": [$brokers_json],
      "consumer_group": "demo-group",
      "fetch_time_out": 50,
      "session_timeout": 6000,
      "heart_beat_interval": 500,
      "block_partitions_revoked": true
    }
  ]
}
JSON
cat "$DEMO/conf/daemon.json"

say "ferrow start"
started=1
(cd "$DEMO" && ./ferrow start)

say "waiting for delivery (at most ${WAIT_SECONDS}s)"
delivered=0
for _ in $(seq $((WAIT_SECONDS * 5))); do
  delivered=$( { cat "$DEMO"/received/*.jsonl 2>/dev/null || true; } | wc -l)
  [ "$delivered" -ge "$RECORDS" ] && break
  sleep 0.2
done
echo "delivered $delivered of $RECORDS records"
curl -s "http://127.0.0.1:$port/stats"
echo

say "ferrow stop"
(cd "$DEMO" && timeout 90 ./ferrow stop)
started=0

unique=$( { cat "$DEMO"/received/*.jsonl 2>/dev/null || true; } | grep -o '"seq":[0-9]*' | sort -u | wc -l)
if [ "$delivered" -ne "$RECORDS" ] || [ "$unique" -ne "$RECORDS" ]; then
  echo "demo-kafka: FAILED: $delivered records arrived, $unique distinct, $RECORDS produced (see $DEMO/log/)" >&2
  exit 1
fi
say "demo-kafka OK: all $RECORDS records arrived once"
