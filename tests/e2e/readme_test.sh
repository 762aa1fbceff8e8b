#!/bin/sh
# Runs the commands of the README's "Use it" section as written, against
# relay-sim on loopback, as a new user of this build would: a home folder of
# their own, `zorv` on PATH, a browser opener that opens nothing. A line that
# ends in "&" starts a daemon, which must log its relay connection before the
# next line runs. The README cannot drift from the program.
# Usage: readme_test.sh <build dir> <source dir>
set -eu

BUILD_DIR=$(cd "$1" && pwd)
README="$2/README.md"
# How long a daemon may take to connect on a busy machine.
WAIT_SECONDS=120

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorv-readme.XXXXXX")
PIDS=""
cleanup() {
  status=$?
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in "$WORK"/*.log; do
      [ -f "$log" ] || continue
      echo "--- $(basename "$log")"
      tail -n 30 "$log"
    done
  fi
  cd /
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*"
  exit 1
}

# wait_until <what> <command...>: runs the command every 0.2 s until it succeeds.
wait_until() {
  what=$1
  shift
  tries=$((WAIT_SECONDS * 5))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$what did not happen within ${WAIT_SECONDS}s"
    sleep 0.2
  done
}

# The first sh block of the section.
awk '/^## Use it/ { on = 1; next }
     on && /^## / { exit }
     on && /^```sh$/ { block = 1; next }
     block && /^```$/ { exit }
     block { print }' "$README" >"$WORK/commands"
[ -s "$WORK/commands" ] || fail "no sh block under \"## Use it\" in $README"

export HOME="$WORK/home"
mkdir -p "$HOME" "$WORK/bin"
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
ln -s "$BUILD_DIR/zorv" "$WORK/bin/zorv"
export PATH="$WORK/bin:$PATH"
unset ZORV_CONFIG_DIR XDG_CONFIG_HOME ZORV_CREDENTIAL_BACKEND

(exec "$BUILD_DIR/tools/relay-sim/relay-sim" --auto-approve) >"$WORK/relay.url" 2>"$WORK/relay.log" &
PIDS="$PIDS $!"
wait_until "relay-sim start-up" grep -q '^http://127\.0\.0\.1:' "$WORK/relay.url"
RELAY_URL=$(head -n 1 "$WORK/relay.url")
export RELAY_URL

# The worktree the README calls my-repo.
REPO="$HOME/my-repo"
mkdir -p "$REPO"
git -C "$REPO" init -q
printf 'hello\n' >"$REPO/greeting.txt"
git -C "$REPO" add greeting.txt
git -C "$REPO" -c user.name=test -c user.email=test@example.invalid commit -q -m "first commit"

cd "$HOME"
n=0
while IFS= read -r line <&3; do
  n=$((n + 1))
  case "$line" in
    "" | \#*) continue ;;
  esac
  echo "\$ $line" | tee -a "$WORK/commands.log"
  case "$line" in
    *"&")
      # The subshell becomes the daemon, so its id is the daemon's own.
      log="$WORK/daemon$n.log"
      (eval "exec env ${line%&}") >"$log" 2>&1 </dev/null &
      PIDS="$PIDS $!"
      wait_until "the daemon of line $n ($line) to connect" grep -q 'msg="fleet [a-z]* connected"' "$log"
      ;;
    *)
      status=0
      eval "$line" </dev/null >>"$WORK/commands.log" 2>&1 || status=$?
      [ "$status" -eq 0 ] || fail "line $n exited with status $status: $line"
      ;;
  esac
done 3<"$WORK/commands"

cat "$WORK/commands.log"
# The synced copy is what exec ran in.
grep -q 'greeting.txt' "$WORK/commands.log" || fail "exec did not show the synced greeting.txt"
grep -q '^box ' "$WORK/commands.log" || fail "zorv clients did not list box"
echo "PASS: $n README lines"
