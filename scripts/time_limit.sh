#!/usr/bin/env bash
# scripts/time_limit.sh <command...>: runs a test command with a limit of
# PELMORA_TEST_LIMIT seconds (none when it is unset or empty: the command runs
# in its place). A command past its limit has the stack of each thread of each
# of its processes printed (gdb attached in batch mode, at most two minutes a
# process), then its processes are killed and the script exits 124, as
# timeout(1) does; otherwise it exits with the command's status. CTest runs the
# test executables through it, and scripts/run_whole.sh each executable.
limit=${PELMORA_TEST_LIMIT:-}
[ -n "$limit" ] || exec "$@"
unset PELMORA_TEST_LIMIT
. "$(dirname "$0")/processes.sh"

"$@" &
pid=$!
sleep "$limit" &
sleeper=$!
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP

# wait returns early for a trapped signal: the command is waited for again.
while :; do
  ended=
  wait -n -p ended "$pid" "$sleeper"
  rc=$?
  [ -z "$ended" ] || break
done
if [ "$ended" = "$pid" ]; then
  kill "$sleeper" 2>/dev/null
  wait "$sleeper" 2>/dev/null
  exit "$rc"
fi

pids="$pid $(descendants "$pid")"
echo "time_limit: '$*' ran past its limit of $limit s; the stacks of its processes follow, then it is killed" >&2
for p in $pids; do
  [ -e "/proc/$p" ] || continue
  echo "stacks of process $p ($(cat "/proc/$p/comm" 2>/dev/null)):" >&2
  timeout -s KILL 120 gdb -batch -nx -ex "thread apply all bt" -p "$p" < /dev/null >&2 2>&1
done
kill -KILL $pids $(descendants "$pid") 2>/dev/null
wait "$pid" 2>/dev/null
echo "time_limit: killed '$*' after $limit s" >&2
exit 124
