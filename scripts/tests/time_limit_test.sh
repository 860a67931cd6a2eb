#!/usr/bin/env bash
# scripts/time_limit.sh: a command within its limit, or with none, keeps its
# output and status; one past it has the stack of each thread of each of its
# processes printed, is killed with its children, and the script exits 124.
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
[ "$failed" = 0 ] || { echo "$out"; exit 1; }
echo "time_limit.sh: all cases passed"
