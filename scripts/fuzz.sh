#!/usr/bin/env bash
# Runs every fuzz target in $BUILD/fuzz for FUZZ_SECONDS each (default 60),
# one after the other, and fails when any of them found a crash, a leak, a
# hang or a violated property. Crashing inputs are kept under
# $BUILD/crashes/<target>/; inputs that found new paths go to
# $BUILD/corpus/<target>/ (the committed seeds in fuzz/corpus/ are only read).
# Each run's log is $BUILD/fuzz-logs/<target>/fuzz-0.log.
#
#   FUZZ_SECONDS=600 FUZZ_TARGETS="qv_event sensor" make fuzz
#   build-fuzz/fuzz/fuzz_qv_event build-fuzz/crashes/qv_event/crash-...   # replay one input
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${BUILD:-build-fuzz}" && pwd)
SECONDS_EACH=${FUZZ_SECONDS:-60}
RSS_MB=${FUZZ_RSS_MB:-2048}
# No input of a few kilobytes has a reason to take one block this large: a
# larger allocation is a finding (a size taken on trust from the input).
MALLOC_MB=${FUZZ_MALLOC_MB:-256}
TARGETS=${FUZZ_TARGETS:-}

failed=()
for bin in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  if [ -n "$TARGETS" ] && [[ " $TARGETS " != *" $name "* ]]; then continue; fi
  corpus="$BUILD/corpus/$name" crashes="$BUILD/crashes/$name" logs="$BUILD/fuzz-logs/$name"
  mkdir -p "$corpus" "$crashes" "$logs"
  args=(-max_total_time="$SECONDS_EACH" -rss_limit_mb="$RSS_MB" -malloc_limit_mb="$MALLOC_MB" -timeout=25 -jobs=1 -print_final_stats=1
        -artifact_prefix="$crashes/")
  [ -f "$ROOT/fuzz/$name.dict" ] && args+=(-dict="$ROOT/fuzz/$name.dict")
  [ -f "$ROOT/fuzz/$name.dict" ] || args+=(-dict="$ROOT/fuzz/json.dict")
  echo "== fuzz_$name: ${SECONDS_EACH}s"
  (cd "$logs" && "$bin" "${args[@]}" "$corpus" "$ROOT/fuzz/corpus/$name" > parent.log 2>&1)
  rc=$?
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs|^#[0-9]+ +DONE' "$logs/fuzz-0.log" | tail -2
  if [ $rc -ne 0 ]; then
    failed+=("$name")
    echo "fuzz_$name FAILED (exit $rc); log: $logs/fuzz-0.log; inputs: $crashes/"
    grep -E 'ERROR:|property violated|SUMMARY' "$logs/fuzz-0.log" | head -5
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran ${SECONDS_EACH}s without a finding"
