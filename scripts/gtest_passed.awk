# gtest_passed.awk: counts the tests that a GoogleTest executable's log shows
# passed, leaving out the lines of child processes that re-run one of its tests
# (each begins its own "[==========] Running" inside the test that started it).
# A child whose end is missing (killed) is over once its test has a result or
# another test starts. Prints the count; with -v running=1, the name of the
# executable's own test that had started and had no result when the log ended
# (the one a kill or a sanitizer report stopped), or nothing.
function name_of(line) { sub(/^\[[ A-Z]*\] /, "", line); sub(/ .*/, "", line); return line }
/^\[==========\] Running / { if (current != "") { in_child = 1; child_test = ""; child_done = 0 } next }
/^\[==========\] .* ran\./ { in_child = 0; next }
/^\[ RUN      \] / {
  name = name_of($0)
  if (in_child && child_test == "" && !child_done) { child_test = name; next }
  in_child = 0
  current = name
  next
}
/^\[       OK \] / || /^\[  FAILED  \] / {
  name = name_of($0)
  if (in_child && child_test == name) { child_test = ""; child_done = 1; next }
  in_child = 0
  if (name == current) {
    if ($0 ~ /^\[       OK \]/) passed++
    current = ""
  }
}
END {
  if (running) { if (current != "") print current }
  else print passed + 0
}
