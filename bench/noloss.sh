#!/usr/bin/env bash
# No-loss check: 1,000,000 lines shipped by a supervised service while the
# transporter is SIGKILLed three times; prints missing lines (must be 0) and
# duplicates.
#   bench/noloss.sh [build dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" -j2 --target test_integration_process ferrow ferrow-receiver
FERROW_NOLOSS=1 /usr/bin/time -v "$BUILD/tests/integration_process/test_integration_process" \
  --gtest_filter='NoLoss.*' 2>&1 | grep -E 'no-loss|kill|OK|FAILED|Elapsed|Maximum resident|Failure|Expected|Which is|accepted'
