#!/usr/bin/env bash
# scripts/run_whole.sh <tree> [label] [jobs]: runs every GoogleTest executable of
# build/<tree> whole (all its tests in one process), from the directory and with
# the environment CTest gives its tests, then the tests that are not GoogleTest
# executables through CTest. Logs go to build/<tree>/whole/. Ends with the line
# "whole: N passed, M failed" (tests; an executable that crashes or hangs counts
# its tests that did not pass as failed, and its "FAIL" line names the test it
# was running when it was killed or stopped) and exits non-zero if one failed. An
# executable has 45 minutes, or PELMORA_WHOLE_LIMIT seconds (scripts/time_limit.sh:
# one that passes them has its threads' stacks printed in its log before it is
# killed): the end-to-end procedure tests run about 20 whole.
# PELMORA_TEST_COSTS may name a CTest cost file (Testing/Temporary/CTestCostData.txt
# of another tree); the tests it does not name (all of them without one) cost
# the estimates of scripts/test_costs.txt (scripts/test_costs.py). The
# executables whose tests cost most start first,
# and one whose tests together take longer than the longest single test and
# than the whole run's share of one job is run as several processes side by
# side, each a --gtest_filter list of its tests balanced by cost (its log
# <name>.partN.log), so that no single executable holds the run back.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}
label=${2:-}
jobs=${3:-$(nproc)}
dir=build/$tree
out=$dir/whole
mkdir -p "$out"
rm -f "$out"/*.log "$out"/result

# One line per process: <tests> <log name> <filter or -> <executable> <working
# directory> <environment...>; the names of the other tests go to $out/others.
ctest --test-dir "$dir" ${label:+-L "$label"} --show-only=json-v1 | python3 -c '
import json, math, os, sys
sys.path.insert(0, "scripts")
from test_costs import gtest_command, test_costs
jobs = max(1, int(sys.argv[3]))
seen, others, gtests = {}, [], []
for t in json.load(sys.stdin)["tests"]:
    # The executable runs under time_limit.sh here (run_one), not CTest'"'"'s launcher.
    exe, filt = gtest_command(t.get("command") or [])
    if not filt:
        others.append(t["name"])
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    entry = seen.setdefault(exe, [[], props.get("WORKING_DIRECTORY", "."), props.get("ENVIRONMENT", [])])
    entry[0].append((filt, t["name"]))
    gtests.append((t["name"], exe))
costs = test_costs(gtests, sys.argv[2])
for entry in seen.values():
    entry[0] = [(filt, costs[name]) for filt, name in entry[0]]
total = sum(c for tests, _, _ in seen.values() for _, c in tests)
longest = max([c for tests, _, _ in seen.values() for _, c in tests] or [0.0])
limit = max(longest, total / jobs)
lines = []
for exe, (tests, wd, env) in seen.items():
    cost = sum(c for _, c in tests)
    name = os.path.basename(exe)
    parts = min(len(tests), math.ceil(cost / limit)) if limit > 0 else 1
    if parts <= 1:
        lines.append((cost, [str(len(tests)), name, "-", exe, wd] + env))
        continue
    # Longest first, each to the part with the least so far.
    bins = [[0.0, []] for _ in range(parts)]
    for filt, c in sorted(tests, key=lambda x: -x[1]):
        b = min(bins, key=lambda b: b[0])
        b[0] += c
        b[1].append(filt)
    for i, (c, filters) in enumerate(bins):
        lines.append((c, [str(len(filters)), "%s.part%d" % (name, i + 1), ":".join(filters), exe, wd] + env))
for cost, fields in sorted(lines, key=lambda l: (-l[0], l[1][1])):
    print(*fields)
open(sys.argv[1], "w").write("".join(o + "\n" for o in others))
' "$out/others" "${PELMORA_TEST_COSTS:-}" "$jobs" > "$out/list"

# Prints "<passed> <failed> <log name> <how it ended> <test>" for one process:
# how a failed process ended (limit: killed at its limit, sanitizer: stopped
# by a sanitizer report, exit<N>: its status) and the test it was running
# then; "-" where there is none.
run_one() {
  local tests=$1 name=$2 filter=$3 exe=$4 wd=$5; shift 5
  local log passed failed rc how running args=()
  log=$PWD/$out/$name.log
  [ "$filter" = - ] || args=("--gtest_filter=$filter")
  (cd "$wd" && env "$@" PELMORA_TEST_LIMIT="$whole_limit" "$time_limit" "$exe" "${args[@]}" > "$log" 2>&1)
  rc=$?
  if [ "$rc" = 0 ]; then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
    echo "${passed:-$tests} 0 $name - -"
  else
    passed=$(awk -f "$gtest_passed" "$log")
    running=$(awk -v running=1 -f "$gtest_passed" "$log")
    failed=$((tests - passed))
    [ "$failed" -gt 0 ] || failed=1
    if [ "$rc" = 124 ]; then
      how=limit
    elif grep -qE '^(WARNING: ThreadSanitizer:|==[0-9]+==ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer)' "$log"; then
      how=sanitizer
    else
      how=exit$rc
    fi
    echo "$passed $failed $name $how ${running:--}"
  fi
}
export -f run_one
export out time_limit=$PWD/scripts/time_limit.sh gtest_passed=$PWD/scripts/gtest_passed.awk whole_limit=${PELMORA_WHOLE_LIMIT:-2700}

xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ < "$out/list" > "$out/result"
passed=$(awk '{ s += $1 } END { print s + 0 }' "$out/result")
failed=$(awk '{ s += $2 } END { print s + 0 }' "$out/result")
# A process that did not end by itself names the test it was running.
awk '$2 > 0 {
  how = $4 == "limit" ? "killed at its limit" : $4 == "sanitizer" ? "stopped by a sanitizer report" : \
        $4 ~ /^exit/ ? "ended with status " substr($4, 5) : ""
  stopped = $5 != "-" && how != "" ? "; " how " in " $5 : $4 == "limit" || $4 == "sanitizer" ? "; " how : ""
  print "FAIL " $3 " (" $2 " failed" stopped "): '"$out"'/" $3 ".log"
}' "$out/result"
# What failed, from each failing executable's log (a crash or a hang shows
# its last lines).
awk '$2 > 0 { print $3 }' "$out/result" | while read -r name; do
  echo "---- $name"
  if grep -q -e ': Failure$' -e '^\[  FAILED  \]' "$out/$name.log"; then
    { grep -A6 -e ': Failure$' "$out/$name.log" || true; } | head -80
    { grep -e '^\[  FAILED  \]' "$out/$name.log" || true; } | head -20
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
