#!/usr/bin/env bash
# scripts/run_whole.sh, and the summary of scripts/test.sh built from its
# output, name the test that was running in an executable that did not end by
# itself: one killed at its limit (inside a child process that re-runs its
# test, too), one stopped by a sanitizer report, one that exited mid-test;
# an executable whose tests failed and ended names none. Runs the script over
# a tree of stand-in GoogleTest executables listed to CTest by hand.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tests/expect.sh"

work=$(mktemp -d)
[ -z "${KEEP:-}" ] || echo "work: $work"
marker=whole_summary_test_$$
trap 'pkill -KILL -f "$marker" 2> /dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/build/fake" "$work/bin"
cp "$here/run_whole.sh" "$here/time_limit.sh" "$here/processes.sh" "$here/gtest_passed.awk" \
  "$here/test_costs.py" "$here/test_costs.txt" "$work/scripts/"

# A stand-in GoogleTest executable: runs the tests of its filter, or all those
# of its list (<executable>.tests), in order; what a test does comes from its name.
cat > "$work/bin/gtest_stand_in" <<STUB
#!/usr/bin/env bash
if [ \$# -gt 0 ]; then
  IFS=: read -ra names <<< "\${1#--gtest_filter=}"
else
  read -ra names < "\$0.tests"
fi
echo "[==========] Running \${#names[@]} tests from 1 test suite."
for t in "\${names[@]}"; do
  echo "[ RUN      ] \$t"
  case "\$t" in
    *.Hangs) exec -a "$marker" sleep 1000 ;;
    *.HangsInAChild)
      echo "[==========] Running 1 test from 1 test suite."
      echo "[ RUN      ] \$t"
      exec -a "$marker" sleep 1000 ;;
    *.Races)
      echo "WARNING: ThreadSanitizer: data race (pid=\$\$)"
      echo "SUMMARY: ThreadSanitizer: data race stand_in.cpp:1 in f()"
      exit 66 ;;
    *.Exits) exit 3 ;;
    *.Fails)
      printf 'stand_in.cpp:1: Failure\nExpected equality\n[  FAILED  ] %s (0 ms)\n' "\$t"
      continue ;;
  esac
  echo "[       OK ] \$t (0 ms)"
done
echo "[==========] \${#names[@]} tests from 1 test suite ran. (0 ms total)"
failed=\$(printf '%s\n' "\${names[@]}" | grep -c '\.Fails\$')
[ "\$failed" = 0 ] || { echo "[  FAILED  ] \$failed test, listed below:"; exit 1; }
echo "[  PASSED  ] \${#names[@]} tests."
STUB
chmod +x "$work/bin/gtest_stand_in"

# executable | its tests
executables=(
  "hangs_test|S.First S.Hangs"
  "hangs_in_child_test|C.First C.HangsInAChild"
  "races_test|T.First T.Races T.Third"
  "exits_test|E.Exits"
  "fails_test|F.First F.Fails"
  "passes_test|P.First P.Second"
)
for row in "${executables[@]}"; do
  IFS='|' read -r exe tests <<< "$row"
  ln -s "$work/bin/gtest_stand_in" "$work/bin/$exe"
  echo "$tests" > "$work/bin/$exe.tests"
  for t in $tests; do
    echo "add_test($t \"$work/bin/$exe\" \"--gtest_filter=$t\")"
    echo "set_tests_properties($t PROPERTIES WORKING_DIRECTORY \"$work\")"
  done
done > "$work/build/fake/CTestTestfile.cmake"

out=$(PELMORA_WHOLE_LIMIT=3 "$work/scripts/run_whole.sh" fake "" 1 2>&1)
rc=$?
expect "the run fails ($rc)" '[ "$rc" != 0 ]'
expect "and counts the tests that did not pass" 'grep -qx "whole: 6 passed, 6 failed" <<< "$out"'
# executable | what its FAIL line says in its parentheses
fails=(
  "hangs_test|1 failed; killed at its limit in S.Hangs"
  "hangs_in_child_test|1 failed; killed at its limit in C.HangsInAChild"
  "races_test|2 failed; stopped by a sanitizer report in T.Races"
  "exits_test|1 failed; ended with status 3 in E.Exits"
  "fails_test|1 failed"
)
for row in "${fails[@]}"; do
  IFS='|' read -r exe said <<< "$row"
  line="FAIL $exe ($said): build/fake/whole/$exe.log"
  expect "run_whole.sh says \"$line\"" 'grep -qxF "$line" <<< "$out"'
done
expect "a passing executable has no FAIL line" '! grep -q "^FAIL passes_test" <<< "$out"'

# test.sh's summary lines from that output.
eval "$(sed -n '/^failed_names() {/,/^}/p' "$here/test.sh")"
echo "$out" > "$work/stage.log"
names=$(failed_names "$work/stage.log")
for row in "${fails[@]}"; do
  IFS='|' read -r exe said <<< "$row"
  line="  FAIL $exe ($said)"
  expect "test.sh's summary says \"$line\"" 'grep -qxF "$line" <<< "$names"'
done
expect "and names the failed test" 'grep -qxF "  [  FAILED  ] F.Fails" <<< "$names"'
expect "no stand-in is left running" '! pgrep -f "$marker" > /dev/null'
[ "$failed" = 0 ] || { echo "$out"; echo "-- summary:"; echo "$names"; exit 1; }
echo "run_whole.sh / test.sh summary: all cases passed"
