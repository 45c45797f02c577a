#!/usr/bin/env bash
# No-loss check of a supervised service shipping to a ferrow-receiver:
#   - 1,000,000 lines while the transporter is SIGKILLed three times:
#     missing lines (must be 0) and duplicates (at most kills x send_thread_num
#     x batch: the batches in flight at each kill);
#   - two SIGTERMs while lines flow, healthy receiver: 0 missing, 0 duplicates,
#     each stop within 10 s;
#   - SIGTERM against a receiver that delays every answer by 30 s: the stop
#     ends within 10 s, 0 missing, duplicates at most send_thread_num x batch.
#   bench/noloss.sh [build dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" -j2 --target test_integration_process ferrow ferrow-receiver
FERROW_NOLOSS=1 /usr/bin/time -v "$BUILD/tests/integration_process/test_integration_process" \
  --gtest_filter='NoLoss.*' 2>&1 | grep -E 'no-loss|kill|RUN|OK|FAILED|Elapsed|Maximum resident|Failure|Expected|Which is|accepted'
