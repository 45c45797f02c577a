# Shared by the demo scripts (sourced): headings and the clean-up of what a
# demo started. Expects DEMO (the installed tree) to be set.

# Bold headings on a terminal only, so a log file holds no escape codes.
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

# Stops the demo's ferrow; whatever did not stop in time is killed, but only
# if it is still ours.
stop_demo_ferrow() {
  (cd "$DEMO" && timeout 90 ./ferrow stop >/dev/null 2>&1) || true
  local f pid
  for f in "$DEMO"/runtime/transporter.pid "$DEMO"/runtime/ferrow.pid; do
    [ -f "$f" ] || continue
    pid=$(tr -dc '0-9' <"$f")
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$DEMO/ferrow" ]; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}

# Ends helper processes (the receiver, the mock cluster) given by pid.
end_processes() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
