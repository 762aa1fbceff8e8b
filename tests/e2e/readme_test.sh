#!/bin/sh
# Runs the sh block of the README's "Use it" section as written, as a new
# user of this build would: a home folder of their own, two terminals (one
# bash each, fed the lines that follow a "# terminal N" comment) opened in a
# folder whose build/release is this build, and a browser that presses the
# Approve button of the page it is given. The README cannot drift from the
# program.
#
# A line that starts relay-sim or a daemon is done once it says it is ready
# (relay-sim prints its URL, a daemon logs its relay connection); any other
# line once it has ended, with status 0. A line followed by a switch to the
# other terminal may wait for that terminal (an enrollment waits for its
# approval): its end is awaited when its terminal is used again. A bare
# `zorv parent approve` is typed the code that the other terminal shows.
# Usage: readme_test.sh <build dir> <source dir>
set -eu

BUILD_DIR=$(cd "$1" && pwd)
README="$2/README.md"
# How long a line may take on a busy machine.
WAIT_SECONDS=180

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zorv-readme.XXXXXX")
SHELLS=""
cleanup() {
  status=$?
  # Each terminal is a process group: its shell and what it started. The
  # shells also end at the end of their input. (dash's kill takes "--" only
  # after "-s SIGNAL".)
  exec 4>&- 5>&-
  for pid in $SHELLS; do kill -s TERM -- "-$pid" 2>/dev/null || true; done
  for pid in $SHELLS; do wait "$pid" 2>/dev/null || true; done
  # What the terminals started stops on its own; what has not after a
  # minute is killed, so that nothing holds the fixed ports for the next run.
  for pid in $SHELLS; do
    tries=300
    while kill -s 0 -- "-$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
      tries=$((tries - 1))
      sleep 0.2
    done
    kill -s KILL -- "-$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$WORK"/*.out "$WORK"/*.log; do
      [ -f "$log" ] || continue
      echo "--- $(basename "$log")"
      tail -n 40 "$log"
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

command -v curl >/dev/null || fail "curl is needed to press the approval page's button"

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
grep -q '^# terminal 1' "$WORK/commands" || fail "the block does not start terminal 1"

export HOME="$WORK/home"
mkdir -p "$HOME" "$WORK/bin" "$WORK/checkout/build"
ln -s "$BUILD_DIR" "$WORK/checkout/build/release"
# The browser: a person who reads the page and presses Approve.
cat >"$WORK/bin/xdg-open" <<'EOF'
#!/bin/sh
exec >>"$ZORV_README_WORK/browser.log" 2>&1
echo "open $1"
page=$(curl -fsS "$1") || exit 1
code=$(printf '%s\n' "$page" | sed -n 's/.*name="code" value="\([^"]*\)".*/\1/p')
action=$(printf '%s\n' "$page" | sed -n 's/.*<form method="post" action="\([^"]*\)".*/\1/p')
origin=$(printf '%s\n' "$1" | sed 's|^\(http://[^/]*\).*|\1|')
curl -fsS --data-urlencode "code=$code" "$origin$action" | grep 'Enrollment approved'
EOF
chmod +x "$WORK/bin/xdg-open"
export ZORV_README_WORK="$WORK"
export PATH="$WORK/bin:$PATH"
unset ZORV_CONFIG_DIR XDG_CONFIG_HOME ZORV_CREDENTIAL_BACKEND RELAY_URL RELAY_PORT

# A worktree of the user's: the README's ~/src/my-repo.
REPO="$HOME/src/my-repo"
mkdir -p "$REPO"
git -C "$REPO" init -q
printf 'hello\n' >"$REPO/greeting.txt"
git -C "$REPO" add greeting.txt
git -C "$REPO" -c user.name=test -c user.email=test@example.invalid commit -q -m "first commit"

# Terminal t reads its lines from a FIFO, on descriptor 3 + t.
cd "$WORK/checkout"
for t in 1 2; do
  mkfifo "$WORK/t$t.in"
  : >"$WORK/t$t.out"
  setsid bash --noprofile --norc <"$WORK/t$t.in" >"$WORK/t$t.out" 2>&1 &
  SHELLS="$SHELLS $!"
done
exec 4>"$WORK/t1.in" 5>"$WORK/t2.in"

type_in() { # <terminal> <text>
  printf '%s\n' "$2" >&$(($1 + 3))
}
count() { # <terminal> <extended regex>
  grep -cE "$2" "$WORK/t$1.out" || true
}
more_than() { # <terminal> <regex> <count>
  [ "$(count "$1" "$2")" -gt "$3" ]
}
has() { # <terminal> <fixed text>
  grep -qF -- "$2" "$WORK/t$1.out"
}
# Waits for line n of terminal t to end and checks its status.
finish() { # <terminal> <n>
  wait_until "line $2 to end" has "$1" "@@done $2 "
  got=$(sed -n "s/^@@done $2 //p" "$WORK/t$1.out")
  [ "$got" = 0 ] || fail "line $2 exited with status $got: $(sed -n "${2}p" "$WORK/commands")"
}

term=1
pending1=""
pending2=""
n=0
while IFS= read -r line <&3; do
  n=$((n + 1))
  case "$line" in
    "# terminal "[12]*)
      term=${line#"# terminal "}
      term=${term%"${term#?}"}
      continue
      ;;
    "" | \#*) continue ;;
  esac
  echo "[$term]\$ $line"
  eval "pending=\$pending$term"
  [ -z "$pending" ] || finish "$term" "$pending"
  eval "pending$term="
  # Whether the next line of the block is a switch to the other terminal.
  next=$(sed -n "$((n + 1)),\$p" "$WORK/commands" | grep -v '^$' | head -n 1)
  case "$line" in
    "relay-sim "* | *"zorv parent run"* | *"zorv client run"*)
      case "$line" in
        relay-sim*) ready='^http://127\.0\.0\.1:[0-9]+$' ;;
        *) ready='msg="fleet [a-z]+ connected"' ;;
      esac
      before=$(count "$term" "$ready")
      type_in "$term" "$line"
      wait_until "line $n ($line) to be ready" more_than "$term" "$ready" "$before"
      ;;
    "zorv parent approve")
      other=$((3 - term))
      wait_until "terminal $other to show an enrollment code" grep -qE 'with code [A-Z]{4}-[A-Z]{4}' "$WORK/t$other.out"
      code=$(sed -nE 's/.*with code ([A-Z]{4}-[A-Z]{4}).*/\1/p' "$WORK/t$other.out" | tail -n 1)
      type_in "$term" "$line"
      type_in "$term" "$code"
      # The marker goes in only once the code was read, so that the
      # command's buffered read of its input cannot take the marker too.
      wait_until "line $n ($line) to approve" has "$term" "Approved client enrollment for box"
      type_in "$term" "echo \"@@done $n \$?\""
      finish "$term" "$n"
      ;;
    *)
      type_in "$term" "$line"
      type_in "$term" "echo \"@@done $n \$?\""
      case "$next" in
        "# terminal "*) eval "pending$term=$n" ;;
        *) finish "$term" "$n" ;;
      esac
      ;;
  esac
done 3<"$WORK/commands"
[ -z "$pending1" ] || finish 1 "$pending1"
[ -z "$pending2" ] || finish 2 "$pending2"

echo "--- terminal 1"
cat "$WORK/t1.out"
echo "--- terminal 2"
cat "$WORK/t2.out"
grep -q 'Enrollment approved' "$WORK/browser.log" || fail "the parent was not approved on relay-sim's page"
grep -qE '^tunnel edge: http://127\.0\.0\.1:[0-9]+$' "$WORK/t1.out" || fail "relay-sim did not print its tunnel edge"
# A restarted relay-sim would know the machines enrolled on the road.
find "$HOME" -name relay-state.json | grep -q . || fail "relay-sim kept no state folder"
has 1 "Approved client enrollment for box" || fail "zorv parent approve did not approve box"
has 2 "Client box enrolled as" || fail "the client enrollment did not end"
grep -qE '^box +' "$WORK/t1.out" || fail "zorv clients did not list box"
has 1 "greeting.txt" || fail "exec did not show the synced greeting.txt"
[ -s "$HOME/box-uname.txt" ] || fail "the job did not write ~/box-uname.txt"
has 1 "$(cat "$HOME/box-uname.txt")" || fail "the job's output was not followed"
has 1 "Retrieved box-uname.txt" || fail "zorv pull did not fetch the job's file"
cmp -s "$HOME/box-uname.txt" "$HOME/box-uname.pulled" || fail "the pulled file differs"
has 1 "released; process-tree cleanup was verified" || fail "release was not verified"
echo "PASS: $n README lines"
