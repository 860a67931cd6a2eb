# expect <what> <condition>: evaluates the condition; a false one prints
# "FAIL: <what>" and sets failed=1. Sourced by the script tests.
failed=0
expect() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    failed=1
  fi
}
