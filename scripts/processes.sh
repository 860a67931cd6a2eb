# shellcheck shell=bash
# Helpers over /proc for the test scripts, sourced by scripts/test.sh and
# scripts/time_limit.sh.

# The start time of a process (as /proc gives it), or nothing once it has
# ended (waited for or not): it tells a process from a later one with the same id.
start_time() {
  local line fields
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 0
  fields=(${line##*) })
  [ "${fields[0]}" != Z ] || return 0
  echo "${fields[19]}"
}

# The session of a process, or nothing once it has gone.
session_of() {
  local line fields
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 0
  fields=(${line##*) })
  echo "${fields[3]}"
}

# pids_where <field> <value>: the ids of the live processes whose /proc stat
# field <field> (counted from the state, 0) is <value> (an ended one that its
# parent has not yet waited for does nothing).
pids_where() {
  local f line fields pid
  for f in /proc/[0-9]*/stat; do
    { read -r line < "$f"; } 2>/dev/null || continue
    fields=(${line##*) })
    [ "${fields[$1]}" = "$2" ] && [ "${fields[0]}" != Z ] || continue
    pid=${f#/proc/}
    echo "${pid%/stat}"
  done
}

# The ids of the live processes of process group <pgid>, or of session <sid>.
group_pids() { pids_where 2 "$1"; }
session_pids() { pids_where 3 "$1"; }

# descendants <pid>: the ids of the live descendants of a process, parents
# first (not the subshell that lists them).
descendants() {
  local f line fields p queue=("$1")
  local -A children=()
  for f in /proc/[0-9]*/stat; do
    { read -r line < "$f"; } 2>/dev/null || continue
    fields=(${line##*) })
    p=${f#/proc/}
    p=${p%/stat}
    [ "${fields[0]}" != Z ] && [ "$p" != "$BASHPID" ] || continue
    children[${fields[1]}]+=" $p"
  done
  while [ ${#queue[@]} -gt 0 ]; do
    for p in ${children[${queue[0]}]:-}; do
      echo "$p"
      queue+=("$p")
    done
    queue=("${queue[@]:1}")
  done
}

# marked_pids <name>: the ids of the live processes whose environment holds
# <name>=1 (as they were started: a process that a marked one started carries
# it whatever its group, session or parent). The scan itself does not carry it.
marked_pids() {
  local f
  env -u "$1" grep -lsxz -- "$1=1" /proc/[0-9]*/environ | while read -r f; do
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

# Microseconds on the wall clock.
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
