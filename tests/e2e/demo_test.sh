#!/bin/sh
# Runs `make demo`'s script against this build, then checks that nothing it
# started outlives it: every process the demo starts inherits a marker in its
# environment, and once the demo has returned no process may carry it.
# Usage: demo_test.sh <build dir> <source dir>
set -eu

BUILD_DIR=$(cd "$1" && pwd)
DEMO="$2/scripts/demo"
MARKER="zorv-demo-test-$$-$(date +%s%N)"
LOG=$(mktemp "${TMPDIR:-/tmp}/zorv-demo-test.XXXXXX")
trap 'rm -f "$LOG"' EXIT

# The tunnel supervisor looks at its tunnel often, so the demo's tunnel is
# up in moments rather than seconds.
if ! env ZORV_DEMO_TEST_MARKER="$MARKER" ZORV_TUNNEL_TEST_TIMINGS=provisioning=100ms,monitor=200ms,attachment=200ms \
  "$DEMO" "$BUILD_DIR" >"$LOG" 2>&1; then
  cat "$LOG"
  echo "FAIL: the demo failed"
  exit 1
fi

left=""
for environ in /proc/[0-9]*/environ; do
  # A process may end while the list is read.
  if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "ZORV_DEMO_TEST_MARKER=$MARKER"; then
    pid=${environ#/proc/}
    left="$left ${pid%/environ}"
  fi
done
if [ -n "$left" ]; then
  cat "$LOG"
  for pid in $left; do
    ps -o pid=,args= -p "$pid" || true
    kill "$pid" 2>/dev/null || true
  done
  echo "FAIL: the demo left processes running:$left"
  exit 1
fi
echo "PASS: the demo ran and left nothing running"
