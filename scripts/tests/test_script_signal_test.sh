#!/usr/bin/env bash
# scripts/test.sh sent SIGTERM: it ends with 143 and only once every process
# it started has ended, and leaves neither its temporary files nor the
# watchers' pid files. Two moments: while a stage builds; while a stage's
# tests run, ignoring SIGTERM (one left in a session of its own whose parent
# has ended), beside a build ahead whose watcher has gone. The build ahead
# runs at the lowest priority in its own scheduling group as well. Runs the
# script in a copy of the scripts folder whose setup, build and test runners
# are stand-ins (a build or a test waits until it is ended).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tests/expect.sh"

tree=$(mktemp -d)
tmp=$(mktemp -d)
marker=test_script_signal_$$
trap 'pkill -KILL -f "$marker" 2> /dev/null; rm -rf "$tree" "$tmp"' EXIT
mkdir -p "$tree/scripts"
cp "$here/test.sh" "$here/processes.sh" "$here/build_watch.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup.sh"
# A build: the trees of $tree/built build at once, any other waits; each
# notes its scheduling group and nice value.
cat > "$tree/scripts/build.sh" <<STUB
#!/usr/bin/env bash
echo "\$1 \$(cat /proc/self/autogroup 2> /dev/null) nice \$(nice)" >> "$tree/groups"
grep -qx "\$1" "$tree/built" 2> /dev/null && exit 0
touch "$tree/building"
exec -a "$marker" sleep 1000
STUB
# The tests: they ignore SIGTERM, and one has double-forked into a session
# of its own.
cat > "$tree/scripts/run_whole.sh" <<STUB
#!/usr/bin/env bash
exec -a "$marker" /usr/bin/python3 -c '
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.fork() == 0:
    if os.fork() == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        time.sleep(1000)
    os._exit(0)
os.wait()
open(sys.argv[1], "w").close()
time.sleep(1000)' "$tree/testing"
STUB
chmod +x "$tree/scripts/"*.sh

# waits until file $1 exists or the script $2 has ended.
wait_for() { while [ ! -e "$1" ] && kill -0 "$2" 2> /dev/null; do sleep 0.05; done; }
# the script $1 is sent SIGTERM; sets rc and took (seconds until it ended).
terminate() {
  local start=$SECONDS
  kill -TERM "$1"
  wait "$1"
  rc=$?
  took=$((SECONDS - start))
}
left() { pgrep -f "$marker" > /dev/null; }

# While the first stage builds.
TMPDIR=$tmp bash "$tree/scripts/test.sh" > "$tree/log" 2>&1 < /dev/null &
script=$!
wait_for "$tree/building" "$script"
expect "the stage's build started" '[ -e "$tree/building" ]'
terminate "$script"
expect "the script ends with 143 ($rc)" '[ "$rc" = 143 ]'
expect "the build has ended" '! left'
expect "no temporary file is left ($(ls -A "$tmp"))" '[ -z "$(ls -A "$tmp")" ]'
expect "no pid file is left ($(ls "$tree/build"))" '! ls "$tree/build"/*.pid > /dev/null 2>&1'
[ "$failed" = 0 ] || { cat "$tree/log"; exit 1; }

# While the first stage's tests run and the next stage's tree builds ahead.
rm -rf "$tree/building" "$tree/groups" "$tree/build"
echo tsan > "$tree/built"
TMPDIR=$tmp PELMORA_TEST_GRACE=1 bash "$tree/scripts/test.sh" > "$tree/log" 2>&1 < /dev/null &
script=$!
wait_for "$tree/testing" "$script"
wait_for "$tree/building" "$script"
expect "the tests started" '[ -e "$tree/testing" ]'
expect "the build ahead started" '[ -e "$tree/building" ]'
if [ -e /proc/self/autogroup ]; then
  expect "the build ahead has the lowest priority in its own scheduling group ($(cat "$tree/groups"))" \
    'grep -qE "^asan /autogroup-[0-9]+ nice 19 nice 19$" "$tree/groups"'
fi
# The build ahead's watcher is lost: the script still ends its build.
read -r watcher _ < "$(ls "$tree/build"/ahead.*.pid)"
kill -KILL "$watcher"
terminate "$script"
expect "the script ends with 143 ($rc)" '[ "$rc" = 143 ]'
expect "only once every test and build has ended ($(pgrep -af "$marker"))" '! left'
expect "killing what ignored SIGTERM after the grace, not waiting on ($took s)" '[ "$took" -lt 120 ]'
expect "no temporary file is left ($(ls -A "$tmp"))" '[ -z "$(ls -A "$tmp")" ]'
[ "$failed" = 0 ] || { cat "$tree/log"; exit 1; }
echo "test.sh: all signal cases passed"
