#!/usr/bin/env bash
# scripts/time_limit.sh <command...>: runs a test command with a limit of
# PELMORA_TEST_LIMIT seconds (none when it is unset or empty: the command runs
# in its place). A command past its limit has the stack of each thread of each
# of its processes printed (gdb attached in batch mode, at most two minutes a
# process), then its processes are killed and the script exits 124, as
# timeout(1) does; otherwise it exits with the command's status. CTest runs the
# test executables through it, and scripts/run_whole.sh each executable.
#
# The command runs in a process group of its own: it keeps the signal
# dispositions this script was given (a background job of a shell without job
# control would have SIGINT and SIGQUIT ignored), and the limit or a signal
# reaches every process it started, one whose parent has ended or that made a
# session of its own included: each carries a variable of this run in its
# environment. A SIGTERM, SIGINT, SIGHUP or SIGQUIT to this script is passed on
# to those processes; what is left of them PELMORA_TEST_GRACE seconds later
# (default 10) is killed, and the script exits 128 + the signal's number. A
# process that the command leaves running when it ends is killed, with a line
# naming it.
limit=${PELMORA_TEST_LIMIT:-}
[ -n "$limit" ] || exec "$@"
unset PELMORA_TEST_LIMIT
grace=${PELMORA_TEST_GRACE:-10}
unset PELMORA_TEST_GRACE
. "$(dirname "$0")/processes.sh"

command_text="$*"
mark=PELMORA_LIMITED_$$_$(start_time $$)
set -m
env "$mark=1" "$@" &
pid=$!
set +m
sleep "$limit" &
sleeper=$!

# The processes of the command: its group, the descendants of its first
# process (a descendant may have made a group of its own) and those that carry
# the mark (a process that left the tree and the group).
command_pids() { { group_pids "$pid"; descendants "$pid"; marked_pids "$mark"; } | sort -un; }

# kill_command: kills the command's processes until none is left (a process
# may start another as its parent is killed); gives up after ten seconds.
# Quiet: the shell's own notice of its killed job goes nowhere.
kill_command() {
  local left deadline=$(($(now_us) + 10000000))
  while left=$(command_pids) && [ -n "$left" ] && [ "$(now_us)" -lt "$deadline" ]; do
    kill -KILL $left
    sleep 0.1
  done
} 2>/dev/null

# signalled <signal> <status>: passes the signal on, waits out the grace for
# the group to end, kills what is left.
signalled() {
  trap '' TERM INT HUP QUIT
  local left deadline=$(($(now_us) + grace * 1000000))
  kill -s "$1" -- -"$pid" $(marked_pids "$mark") 2>/dev/null
  kill "$sleeper" 2>/dev/null
  while left=$(command_pids) && [ -n "$left" ] && [ "$(now_us)" -lt "$deadline" ]; do
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "time_limit: '$command_text' was still running $grace s after SIG$1; killed" >&2
    kill -KILL $left 2>/dev/null
    kill_command
  fi
  wait "$pid" 2>/dev/null
  exit "$2"
}
trap 'signalled TERM 143' TERM
trap 'signalled INT 130' INT
trap 'signalled HUP 129' HUP
trap 'signalled QUIT 131' QUIT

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
  # A process the command left running does not outlive the test.
  left=$(command_pids)
  if [ -n "$left" ]; then
    echo "time_limit: '$*' ended and left processes $(echo $left) running; killed" >&2
    kill_command
  fi
  exit "$rc"
fi

trap '' TERM INT HUP QUIT
pids=$(command_pids)
echo "time_limit: '$*' ran past its limit of $limit s; the stacks of its processes follow, then it is killed" >&2
for p in $pids; do
  [ -e "/proc/$p" ] || continue
  echo "stacks of process $p ($(cat "/proc/$p/comm" 2>/dev/null)):" >&2
  timeout -s KILL 120 gdb -batch -nx -ex "thread apply all bt" -p "$p" < /dev/null >&2 2>&1
done
kill_command
wait "$pid" 2>/dev/null
echo "time_limit: killed '$*' after $limit s" >&2
exit 124
