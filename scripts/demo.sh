#!/usr/bin/env bash
# make demo: ships sample logs through `ferrow start` to a local receiver and
# shows what arrived. Everything lives in $DEMO (default build/demo), an
# installation made by `make install`'s rules (the executable, conf/, runtime/,
# log/), plus the sample logs and what the receiver stored. Leaves no process
# behind, also on failure.
set -euo pipefail

BUILD=${BUILD:-build}
DEMO=${DEMO:-$BUILD/demo}
LINES_PER_FILE=${LINES_PER_FILE:-25000}
FILES=${FILES:-4}
WAIT_SECONDS=${WAIT_SECONDS:-120}

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -x "$BUILD/bin/ferrow" ] && [ -x "$BUILD/bin/ferrow-receiver" ] || {
  echo "demo: build first (make demo does)" >&2
  exit 1
}

receiver_pid=""
started=0

. "$root/scripts/demo-common.sh"

# Stops ferrow and the receiver however the script ends.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ "$started" = 1 ]; then stop_demo_ferrow; fi
  end_processes "$receiver_pid"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$DEMO"
mkdir -p "$DEMO"/{logs,received}
DEMO=$(cd "$DEMO" && pwd)
cmake --install "$BUILD" --component tree --prefix "$DEMO" >/dev/null

say "starting ferrow-receiver on 127.0.0.1"
"$BUILD/bin/ferrow-receiver" --host 127.0.0.1 --port 0 --port-file "$DEMO/receiver.port" \
  --data-dir "$DEMO/received" --appids demo-app >"$DEMO/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$DEMO/receiver.port" ] && break; sleep 0.1; done
[ -s "$DEMO/receiver.port" ] || { echo "demo: the receiver did not start" >&2; cat "$DEMO/receiver.out" >&2; exit 1; }
port=$(cat "$DEMO/receiver.port")
echo "receiver: http://127.0.0.1:$port (stores what it accepts in $DEMO/received/)"

say "writing $FILES sample log files of $LINES_PER_FILE JSON lines each"
for f in $(seq 1 "$FILES"); do
  awk -v n="$LINES_PER_FILE" -v f="$f" 'BEGIN {
    split("view click purchase signup logout", ev, " ");
    for (i = 1; i <= n; i++) {
      printf "{\"#account_id\":\"user-%d-%d\",\"#type\":\"track\",\"#time\":\"2026-12-15 10:%02d:%02d.%03d\",", f, i % 97, (i / 60) % 60, i % 60, i % 1000;
      printf "\"#event_name\":\"%s\",\"properties\":{\"file\":%d,\"seq\":%d,\"page\":\"/shop/item/%d\",\"price\":%d.%02d,\"vip\":%s}}\n", ev[i % 5 + 1], f, i, i % 500, i % 300, i % 100, (i % 7 == 0) ? "true" : "false";
    }
  }' >"$DEMO/logs/app-$f.log"
done
total=$((FILES * LINES_PER_FILE))
echo "$total lines, $(du -sh "$DEMO/logs" | cut -f1) in $DEMO/logs/"
head -n 1 "$DEMO/logs/app-1.log"

say "configuration ($DEMO/conf/daemon.json, replacing the installed example)"
cat >"$DEMO/conf/daemon.json" <<EOF
{
  "push_url": "http://127.0.0.1:$port",
  "http_compress": "lz4",
  "http_timeout": "60s",
  "datasource": [
    {
      "type": "file",
      "app_id": "demo-app",
      "data_type": "qv",
      "file_patterns": ["$DEMO/logs/*.log"]
    }
  ]
}
EOF
cat "$DEMO/conf/daemon.json"

say "ferrow start"
started=1
(cd "$DEMO" && ./ferrow start)

say "waiting for delivery (at most ${WAIT_SECONDS}s)"
delivered=0
for _ in $(seq $((WAIT_SECONDS * 5))); do
  delivered=$(cat "$DEMO"/received/*.jsonl 2>/dev/null | wc -l)
  [ "$delivered" -ge "$total" ] && break
  sleep 0.2
done
echo "delivered $delivered of $total lines"

say "receiver statistics (GET /stats)"
curl -s "http://127.0.0.1:$port/stats"
echo
echo "first stored record:"
head -n 1 "$DEMO/received/demo-app.jsonl" 2>/dev/null || true

say "ferrow stop"
(cd "$DEMO" && timeout 90 ./ferrow stop)
started=0

say "what ferrow left behind in $DEMO"
echo "offsets: $(ls "$DEMO"/runtime/meta 2>/dev/null | tr '\n' ' ')"
echo "logs:    $(ls "$DEMO"/log 2>/dev/null | tr '\n' ' ')"

if [ "$delivered" -ne "$total" ]; then
  echo "demo: FAILED: $delivered of $total lines arrived (see $DEMO/log/)" >&2
  exit 1
fi
say "demo OK: all $total lines arrived once"
