#!/usr/bin/env bash
# scripts/run_whole.sh <tree> [label] [jobs]: runs every GoogleTest executable of
# build/<tree> whole (all its tests in one process), from the directory and with
# the environment CTest gives its tests, then the tests that are not GoogleTest
# executables through CTest. Logs go to build/<tree>/whole/. Ends with the line
# "whole: N passed, M failed" (tests; an executable that crashes or hangs counts
# its tests that did not pass as failed) and exits non-zero if one failed. An
# executable has 45 minutes: the end-to-end procedure tests run about 20 whole.
# PELMORA_TEST_COSTS may name a CTest cost file (Testing/Temporary/CTestCostData.txt
# of another tree): the executables whose tests took longest there start first.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}
label=${2:-}
jobs=${3:-$(nproc)}
dir=build/$tree
out=$dir/whole
mkdir -p "$out"
rm -f "$out"/*.log "$out"/result

# One line per executable: <tests> <executable> <working directory> <environment...>;
# the names of the other tests go to $out/others.
ctest --test-dir "$dir" ${label:+-L "$label"} --show-only=json-v1 | python3 -c '
import json, os, sys
costs = {}
try:
    for line in open(sys.argv[2]):
        if line.strip() == "---":
            break
        name, _, cost = line.rstrip("\n").rsplit(" ", 2)  # names may hold blanks
        costs[name] = float(cost)
except (OSError, ValueError):
    pass
seen, others = {}, []
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if len(cmd) < 2 or not cmd[1].startswith("--gtest_filter="):
        others.append(t["name"])
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    entry = seen.setdefault(cmd[0], [0, props.get("WORKING_DIRECTORY", "."), props.get("ENVIRONMENT", []), 0.0])
    entry[0] += 1
    entry[3] += costs.get(t["name"], 0.0)
for exe, (n, wd, env, cost) in sorted(seen.items(), key=lambda item: (-item[1][3], item[0])):
    print(n, exe, wd, *env)
open(sys.argv[1], "w").write("".join(o + "\n" for o in others))
' "$out/others" "${PELMORA_TEST_COSTS:-}" > "$out/list"

# Prints "<passed> <failed> <name>" for one executable.
run_one() {
  local tests=$1 exe=$2 wd=$3; shift 3
  local name log passed failed
  name=$(basename "$exe")
  log=$PWD/$out/$name.log
  if (cd "$wd" && env "$@" timeout 2700 "$exe" > "$log" 2>&1); then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
    echo "${passed:-$tests} 0 $name"
  else
    passed=$(grep -c '^\[       OK \]' "$log" || true)
    failed=$((tests - passed))
    [ "$failed" -gt 0 ] || failed=1
    echo "$passed $failed $name"
  fi
}
export -f run_one
export out

xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ < "$out/list" > "$out/result"
passed=$(awk '{ s += $1 } END { print s + 0 }' "$out/result")
failed=$(awk '{ s += $2 } END { print s + 0 }' "$out/result")
awk '$2 > 0 { print "FAIL " $3 " (" $2 " failed): '"$out"'/" $3 ".log" }' "$out/result"
# What failed, from each failing executable's log (a crash or a hang shows
# its last lines).
awk '$2 > 0 { print $3 }' "$out/result" | while read -r name; do
  echo "---- $name"
  if grep -q -e ': Failure$' -e '^\[  FAILED  \]' "$out/$name.log"; then
    grep -A6 -e ': Failure$' "$out/$name.log" | head -80
    grep -e '^\[  FAILED  \]' "$out/$name.log" | head -20
  else
    tail -20 "$out/$name.log"
  fi
done

if [ -s "$out/others" ]; then
  regex="^($(paste -sd'|' "$out/others"))\$"
  if ctest --test-dir "$dir" -R "$regex" -j "$jobs" --timeout 600 --output-on-failure > "$out/others.log" 2>&1; then
    passed=$((passed + $(wc -l < "$out/others")))
  else
    cat "$out/others.log"
    n=$(sed -n 's/.*, \([0-9]*\) tests\? failed out of.*/\1/p' "$out/others.log" | tail -1)
    n=${n:-1}
    failed=$((failed + n))
    passed=$((passed + $(wc -l < "$out/others") - n))
  fi
fi
echo "whole: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
