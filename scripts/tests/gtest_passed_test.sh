#!/usr/bin/env bash
# scripts/gtest_passed.awk counts the tests of the executable itself that
# passed, not those that a child process re-ran inside one of them, and names
# the one of its own that was running when the log ended.
set -u
awk_file=$(cd "$(dirname "$0")/.." && pwd)/gtest_passed.awk
failed=0
run() { printf '[ RUN      ] %s\n' "$@"; }
ok() { printf '[       OK ] %s (1 ms)\n' "$@"; }
fail() { printf '[  FAILED  ] %s (1 ms)\n' "$@"; }
start() { printf '[==========] Running %s test from 1 test suite.\n' "$1"; }
ran() { printf '[==========] %s test from 1 test suite ran. (1 ms total)\n' "$1"; }
# A child that re-runs test $1 and ends.
child() { echo "Note: Google Test filter = $1"; start 1; run "$1"; ok "$1"; ran 1; echo '[  PASSED  ] 1 test.'; }

# <expected> <name> <log>
check() {
  local got
  got=$(awk -f "$awk_file" <<< "$3")
  if [ "$got" != "$1" ]; then
    echo "FAIL: $2: $got passed, expected $1"
    failed=1
  fi
}
check 2 "plain run, one failure" "$(start 3; run S.A; ok S.A; run S.B; fail S.B; run S.C; ok S.C; ran 3; fail S.B)"
check 2 "children that ended" "$(start 2; run S.A; child S.A; ok S.A; run S.B; child S.B; child S.B; ok S.B; ran 2)"
check 1 "killed after a child passed" "$(start 3; run S.A; child S.A; ok S.A; run S.B; child S.B)"
check 1 "a killed child, then a passing test" "$(start 2; run S.A; start 1; run S.A; fail S.A; run S.B; ok S.B)"
check 0 "killed inside a child" "$(start 2; run S.A; start 1; run S.A)"
check 1 "parameterised names" "$(start 2; run P/S.A/0; child P/S.A/0; ok P/S.A/0; run P/S.A/1)"
# With -v running=1: the executable's own test that a kill or a sanitizer
# report stopped, or nothing when none was running.
# <expected> <name> <log>
check_running() {
  local got
  got=$(awk -v running=1 -f "$awk_file" <<< "$3")
  if [ "$got" != "$1" ]; then
    echo "FAIL: $2: running '$got', expected '$1'"
    failed=1
  fi
}
check_running "" "every test ended" "$(start 2; run S.A; ok S.A; run S.B; fail S.B; ran 2)"
check_running S.B "killed in a test" "$(start 2; run S.A; ok S.A; run S.B)"
check_running S.A "killed inside a child" "$(start 2; run S.A; start 1; run S.A)"
check_running S.B "killed after a child ended" "$(start 2; run S.A; child S.A; ok S.A; run S.B; child S.B)"
check_running "" "killed between tests" "$(start 2; run S.A; child S.A; ok S.A)"
[ "$failed" = 0 ] || exit 1
echo "gtest_passed.awk: all cases passed"
