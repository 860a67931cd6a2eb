#!/usr/bin/env bash
# scripts/time_limit.sh: a command within its limit, or with none, keeps its
# output and status; one past it has the stack of each thread of each of its
# processes printed, is killed with its children, and the script exits 124; a
# signal to the script reaches every process of the command, and what is left
# of it after the grace (seconds) is killed; a process that the command left,
# in its session or in one of its own, does not outlive it.
set -u
limit_script=$(cd "$(dirname "$0")/.." && pwd)/time_limit.sh
failed=0
expect() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    failed=1
  fi
}

out=$(PELMORA_TEST_LIMIT=60 "$limit_script" sh -c 'echo within; exit 3' 2>&1)
rc=$?
expect "a command within its limit keeps its status ($rc)" '[ "$rc" = 3 ]'
expect "and its output ($out)" '[ "$out" = within ]'
out=$(PELMORA_TEST_LIMIT= "$limit_script" sh -c 'echo unlimited; exit 5' 2>&1)
rc=$?
expect "without a limit the command runs as is ($rc, $out)" '[ "$rc" = 5 ] && [ "$out" = unlimited ]'

# Hung: a process with a second thread and a child of its own, ready once
# the ready file exists. The limit is wall time: a run whose command was not
# ready by then is tried again with twice the limit.
marker=time_limit_test_$$
ready=$(mktemp -u)
hung() {
  exec -a "$marker" /usr/bin/python3 -c '
import subprocess, sys, threading, time
threading.Thread(target=time.sleep, args=(1000,), daemon=True).start()
subprocess.Popen([sys.argv[1] + "_child", "1000"], executable="sleep")
open(sys.argv[2], "w").close()
time.sleep(1000)' "$marker" "$ready"
}
export -f hung
export marker ready
for limit in 2 4 8 16 32; do
  rm -f "$ready"
  out=$(PELMORA_TEST_LIMIT=$limit "$limit_script" bash -c hung 2>&1)
  rc=$?
  [ -e "$ready" ] && [ "$rc" = 124 ] && break
done
rm -f "$ready"
expect "a hung command ends with 124 ($rc)" '[ "$rc" = 124 ]'
expect "each of its processes has its stacks printed" \
  '[ "$(grep -c "^stacks of process" <<< "$out")" = 2 ]'
expect "each thread of each process" '[ "$(grep -c "^Thread [0-9]" <<< "$out")" = 3 ]'
expect "no process of it is left" '! pgrep -f "$marker" > /dev/null'

# The command keeps the signal dispositions the script was given (a background
# job of a shell without job control has SIGINT and SIGQUIT ignored).
own=$(grep SigIgn /proc/self/status)
out=$(PELMORA_TEST_LIMIT=60 "$limit_script" grep SigIgn /proc/self/status)
expect "the command ignores the signals its caller ignores ($out, not $own)" '[ "$out" = "$own" ]'

# wait_ready <pid>: until the ready file exists, or the process has ended.
wait_ready() {
  while [ ! -e "$ready" ] && kill -0 "$1" 2>/dev/null; do sleep 0.05; done
}

# A command that double-forks: a grandchild whose parent has ended, in the
# command's session or (given "own") in a session of its own, out of the
# command's group; then the command hangs (or, given "exit", ends at once).
forks() {
  exec -a "$marker" /usr/bin/python3 -c '
import os, sys, time
if os.fork() == 0:
    if os.fork() == 0:
        if sys.argv[4] == "own":
            os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.execvp("sleep", [sys.argv[1] + "_orphan", "1000"])
    os._exit(0)
os.wait()
open(sys.argv[2], "w").close()
if sys.argv[3] != "exit":
    time.sleep(1000)' "$marker" "$ready" "$1" "$2"
}
export -f forks
for session in same own; do
  for limit in 2 4 8 16 32; do
    rm -f "$ready"
    out=$(PELMORA_TEST_LIMIT=$limit "$limit_script" bash -c "forks hang $session" 2>&1)
    rc=$?
    [ -e "$ready" ] && [ "$rc" = 124 ] && break
  done
  expect "$session session: a hung command that double-forked ends with 124 ($rc)" '[ "$rc" = 124 ]'
  expect "$session session: its orphaned grandchild has its stacks printed" \
    'grep -q "^stacks of process [0-9]* (sleep)" <<< "$out"'
  expect "$session session: and nothing of it is left" '! pgrep -f "$marker" > /dev/null'
  pkill -KILL -f "$marker" 2> /dev/null
  rm -f "$ready"
  out=$(PELMORA_TEST_LIMIT=60 "$limit_script" bash -c "forks exit $session" 2>&1)
  rc=$?
  expect "$session session: a command that ends keeps its status ($rc)" '[ "$rc" = 0 ]'
  expect "$session session: and the process it left running is ended" '! pgrep -f "$marker" > /dev/null'
  expect "$session session: with a line naming it ($out)" 'grep -q "ended and left processes [0-9]" <<< "$out"'
  pkill -KILL -f "$marker" 2> /dev/null
done

# SIGTERM to the script reaches the command's whole group; a process that
# ignores it is killed after the grace. The limit is not waited for.
ignores_term() {
  exec -a "$marker" /usr/bin/python3 -c '
import signal, subprocess, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
subprocess.Popen([sys.argv[1] + "_child", "1000"], executable="sleep")
open(sys.argv[2], "w").close()
time.sleep(1000)' "$marker" "$ready"
}
export -f ignores_term
rm -f "$ready"
PELMORA_TEST_LIMIT=120 PELMORA_TEST_GRACE=1 "$limit_script" bash -c ignores_term 2> /dev/null &
script=$!
wait_ready "$script"
kill -TERM "$script"
wait "$script"
rc=$?
expect "a script sent SIGTERM ends with 143 ($rc)" '[ "$rc" = 143 ]'
expect "with every process of its command" '! pgrep -f "$marker" > /dev/null'
rm -f "$ready"
pkill -KILL -f "$marker" 2> /dev/null

# The grace is wall time, however long the script's rounds of waiting take:
# here each of its short sleeps lasts a second (a stand-in for sleep first on
# the PATH), so a grace counted in rounds would last ten times as long.
slow=$(mktemp -d)
cat > "$slow/sleep" <<'STUB'
#!/bin/sh
case "$1" in 0.*) exec /bin/sleep 1 ;; esac
exec /bin/sleep "$@"
STUB
chmod +x "$slow/sleep"
rm -f "$ready"
PATH=$slow:$PATH PELMORA_TEST_LIMIT=600 PELMORA_TEST_GRACE=4 "$limit_script" bash -c ignores_term 2> /dev/null &
script=$!
wait_ready "$script"
start=$SECONDS
kill -TERM "$script"
wait "$script"
rc=$?
took=$((SECONDS - start))
expect "a grace of 4 s ends with 143 ($rc)" '[ "$rc" = 143 ]'
expect "after the grace, not before ($took s)" '[ "$took" -ge 3 ]'
expect "nor after ten rounds of the wait ($took s)" '[ "$took" -lt 20 ]'
expect "with every process of its command" '! pgrep -f "$marker" > /dev/null'
rm -rf "$ready" "$slow"
pkill -KILL -f "$marker" 2> /dev/null

[ "$failed" = 0 ] || { echo "$out"; exit 1; }
echo "time_limit.sh: all cases passed"
