#!/usr/bin/env bash
# Builds and runs every test: the threaded tests under ThreadSanitizer, every
# test under AddressSanitizer + UndefinedBehaviorSanitizer (each in a process of
# its own, through CTest), the fuzz targets briefly, then the whole suite in the
# release build. Under ThreadSanitizer and in the release build each test
# executable runs whole (all its tests in one process, scripts/run_whole.sh).
# While a stage's tests run, the later stages' trees build in the background at
# low priority (PELMORA_BUILD_AHEAD=0: each in its own stage). A failing stage
# does not stop the later ones; the script ends with one line per stage and exits
# non-zero if any stage failed, with each stage's wall time (its build and its
# tests apart).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
jobs=$(nproc)
# The four build trees take about 15 GB; a full disk fails a stage mid-build.
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -lt $((16 * 1024 * 1024)) ]; then
  echo "warning: $((free_kb / 1024 / 1024)) GB free here; a full test run may need up to 15 GB" >&2
fi

summary=()
status=0
total_passed=0
total_failed=0
run_start=$(date +%s)

# Seconds as "12m 05s".
duration() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }

# built: a stage function calls it once its build is done; the summary splits
# the stage's wall time there.
built() { date +%s > "$built_mark"; }

# stage <title> <function>: runs the function, echoing its output, and records
# "<title>: N passed, M failed (<times>)" from CTest's or run_whole.sh's closing line.
stage() {
  local title=$1 fn=$2 log rc passed failed line start end times
  echo "== $title"
  log=$(mktemp)
  built_mark=$(mktemp)
  start=$(date +%s)
  "$fn" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  end=$(date +%s)
  times="$(duration $((end - start)))"
  if [ -s "$built_mark" ]; then
    times+=": build $(duration $(($(cat "$built_mark") - start))), tests $(duration $((end - $(cat "$built_mark"))))"
  fi
  rm -f "$built_mark"
  passed="" failed=""
  if line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1) && [ -n "$line" ]; then
    failed=$(sed -E 's/.*, ([0-9]+) tests? failed out of.*/\1/' <<< "$line")
    passed=$(( $(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line") - failed ))
  elif line=$(grep -E '^whole: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1) && [ -n "$line" ]; then
    passed=$(sed -E 's/^whole: ([0-9]+) passed.*/\1/' <<< "$line")
    failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "$line")
  elif [ "$fn" = fuzz_stage ]; then
    # One "Done N runs" line per target that finished its run.
    passed=$(grep -c '^Done [0-9]* runs' "$log" || true)
    failed=$(( rc == 0 ? 0 : 1 ))
  fi
  rm -f "$log"
  if [ -z "$passed" ]; then
    summary+=("$title: did not run its tests (exit $rc; $times)")
    status=1
    return
  fi
  [ "$rc" -eq 0 ] && [ "$failed" -eq 0 ] || status=1
  summary+=("$title: $passed passed, $failed failed ($times)")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# Each tree's build; a stage builds its own, and the builds of the later stages
# run ahead of them (below).
tsan_build() {
  PELMORA_BUILD_TARGET=threaded_tests scripts/build.sh tsan -DPELMORA_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
asan_build() {
  # The code under test at -O1: the end-to-end procedure tests run several
  # times faster than unoptimised. The tests' own sources build at -O0.
  scripts/build.sh asan -DPELMORA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DPELMORA_TEST_CODE_O0=ON
}
fuzz_build() {
  scripts/fuzz.sh build
}
release_build() {
  scripts/build.sh release -DPELMORA_TEST_CODE_O0=ON
}
export -f tsan_build asan_build fuzz_build release_build

# Building ahead: while a stage's tests run, the trees of the later stages build
# one after another in the background at the lowest priority, on the processors
# the tests leave idle (most of them wait on simulated boards), starting no
# compile while the load average is above the processors. A stage stops that
# build before building its own tree, where ninja carries on from what was built
# ahead at normal priority; a build that failed ahead fails again there, in the
# stage's log. PELMORA_BUILD_AHEAD=0 builds each tree only in its own stage.
ahead_pgid=build/ahead.pgid
ahead_log=build/ahead.log
# build_ahead <jobs> <build functions...>
build_ahead() {
  local ahead_jobs=$1
  shift
  [ "${PELMORA_BUILD_AHEAD:-1}" != 0 ] && [ $# -gt 0 ] || return 0
  mkdir -p build
  echo "building ahead in the background: $* (log: $ahead_log)"
  # A session of its own, so that stop_ahead ends the whole build.
  rm -f "$ahead_pgid"
  PELMORA_BUILD_JOBS=$ahead_jobs PELMORA_BUILD_LOAD=$jobs setsid nice -n 19 bash -c 'echo $$ > "$1.new" && mv "$1.new" "$1"; shift; for fn; do "$fn" || true; done' \
    _ "$ahead_pgid" "$@" > "$ahead_log" 2>&1 < /dev/null &
  # stop_ahead finds the build by its session's id.
  local tries=0
  until [ -s "$ahead_pgid" ] || [ $((tries += 1)) -gt 100 ]; do sleep 0.1; done
}
stop_ahead() {
  local pgid
  pgid=$(cat "$ahead_pgid" 2>/dev/null) || return 0
  rm -f "$ahead_pgid"
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  local waited=0
  while kill -0 -- "-$pgid" 2>/dev/null; do
    [ $((waited += 1)) -lt 60 ] || kill -KILL -- "-$pgid" 2>/dev/null
    sleep 1
  done
}
ahead_after_asan=(release_build)
[ -x scripts/fuzz.sh ] && ahead_after_asan=(fuzz_build release_build)
# A file left by a run that was killed names no build of this run.
rm -f "$ahead_pgid"
trap stop_ahead EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

tsan_stage() {
  tsan_build || return
  built
  # Half the processors: the tests under ThreadSanitizer compute more than
  # they wait, and take the memory of several builds.
  build_ahead $(((jobs + 1) / 2)) asan_build "${ahead_after_asan[@]}"
  # Whole executables: lock orders and hand-overs between the tests of one
  # process are checked as well. The costs of an earlier AddressSanitizer run,
  # where there is one, split the longest.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" PELMORA_TEST_COSTS=build/asan/Testing/Temporary/CTestCostData.txt \
    scripts/run_whole.sh tsan threaded "$jobs"
}

asan_stage() {
  stop_ahead
  asan_build || return
  built
  build_ahead "$jobs" "${ahead_after_asan[@]}"
  # One and a half tests per processor: most wait on simulated boards. The
  # longest single test takes about three minutes in the release build.
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir build/asan -j $((jobs + (jobs + 1) / 2)) --timeout 900 --output-on-failure
}

fuzz_stage() {
  stop_ahead
  fuzz_build || return
  built
  build_ahead "$jobs" release_build
  scripts/fuzz.sh short
}

release_stage() {
  stop_ahead
  release_build || return
  built
  # The executables that took longest under AddressSanitizer start first, the
  # longest split into parts that run side by side. Most of them wait on
  # simulated boards (real-time streams, the 10 ms spacing of register writes)
  # rather than compute: several per processor keep the processors busy.
  local release_jobs=$((jobs * 4 < 16 ? jobs * 4 : 16))
  PELMORA_TEST_COSTS=build/asan/Testing/Temporary/CTestCostData.txt scripts/run_whole.sh release "" "$release_jobs"
}

stage "ThreadSanitizer" tsan_stage
stage "AddressSanitizer+UndefinedBehaviorSanitizer" asan_stage
if [ -x scripts/fuzz.sh ]; then
  stage "Fuzz targets (short run)" fuzz_stage
fi
stage "Release (executables run whole)" release_stage

echo "== Summary"
printf '%s\n' "${summary[@]}"
echo "Whole run: $(duration $(($(date +%s) - run_start)))"
# The closing line stands alone, as test runners print it.
echo "$total_passed passed, $total_failed failed"
exit "$status"
