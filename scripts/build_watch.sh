#!/usr/bin/env bash
# scripts/build_watch.sh <pid file> <script pid> <its start time> <command...>:
# the watcher of a build that scripts/test.sh starts (see there). Runs the
# command (it may be a function that the script exported) in a session of its
# own and ends that whole session once the command has ended, when it is asked
# to (SIGTERM, or its pid file no longer naming it), or as soon as the script
# has ended however it ended. Exits with the command's status, or 143 when it
# was stopped, and removes the pid file when it still names this watcher.
# A script of its own, not a function the script exports: bash may drop the
# trap of a function it imported from its environment.
. "$(dirname "$0")/processes.sh"
pid_file=$1 parent=$2 parent_start=$3
shift 3

# Ends every process of session <sid>: SIGTERM, then SIGKILL to those left
# after 60 s; returns once none is left.
end_session() {
  local pids waited=0
  pids=$(session_pids "$1")
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  while pids=$(session_pids "$1") && [ -n "$pids" ]; do
    [ $((waited += 1)) -le 60 ] || kill -KILL $pids 2>/dev/null
    sleep 1
  done
}

# The pid file holds "<watcher id> <its start time>".
named() {
  local pid start
  { read -r pid start < "$pid_file"; } 2>/dev/null && [ "$pid" = "$$" ]
}

stopping=0
trap 'named && rm -f "$pid_file"' EXIT
trap 'stopping=1' TERM
# Not a group leader here, so setsid makes the session without forking: the
# session's id is this child's.
setsid bash -c '"$@"' _ "$@" < /dev/null &
sid=$!
until [ "$(session_of "$sid")" != "$$" ]; do sleep 0.05; done
# The pid file is written once this watcher has started: a file that named it
# and no longer does asks it to stop.
seen=0
while kill -0 "$sid" 2>/dev/null; do
  if named; then
    seen=1
  elif [ "$seen" = 1 ]; then
    stopping=1
  fi
  if [ "$stopping" = 1 ] || [ "$(start_time "$parent")" != "$parent_start" ]; then
    stopping=1
    break
  fi
  sleep 1
done
end_session "$sid"
[ "$stopping" = 0 ] || exit 143
wait "$sid"
