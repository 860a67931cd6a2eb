#!/usr/bin/env bash
# Builds and runs every test: the threaded tests under ThreadSanitizer, every
# test under AddressSanitizer + UndefinedBehaviorSanitizer (each in a process of
# its own, through CTest), the fuzz targets briefly, then the whole suite in the
# release build. Under ThreadSanitizer and in the release build each test
# executable runs whole (all its tests in one process, scripts/run_whole.sh).
# While a stage's tests run, the later stages' trees build in the background at
# low priority (PELMORA_BUILD_AHEAD=0: each in its own stage); no build outlives
# the script, however it ends, and no two write one tree. A failing stage
# does not stop the later ones; the script ends with one line per stage and exits
# non-zero if any stage failed, with each stage's wall time (its build and its
# tests apart).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/processes.sh
scripts/setup.sh || exit 1
jobs=$(nproc)
# The four build trees take about 8 GB, with ccache's copies of their objects
# besides; a full disk fails a stage mid-build. Where less than
# PELMORA_LOW_DISK_GB (default 20) is free, the run keeps to one tree at a
# time: no tree builds ahead, ccache takes in nothing new, and once a stage
# has ended its tree's build files are removed (its logs and CTest's records
# and the fuzz crashes stay), except the release tree's.
free_gb() { df -Pk . | awk 'NR == 2 { print int($4 / 1024 / 1024) }'; }
low_disk=0
disk_free=$(free_gb)
if [ -n "$disk_free" ] && [ "$disk_free" -lt "${PELMORA_LOW_DISK_GB:-20}" ]; then
  low_disk=1
  export PELMORA_BUILD_AHEAD=0 CCACHE_DISABLE=1
  echo "$disk_free GB free here: one build tree at a time, each removed once its stage has ended"
fi
# drop_tree <tree>: on a low disk, removes the tree's build files.
drop_tree() {
  [ "$low_disk" = 1 ] && [ -d "build/$1" ] || return 0
  find "build/$1" -mindepth 1 -maxdepth 1 ! -name whole ! -name Testing ! -name artifacts -exec rm -rf {} +
  echo "removed the build files of build/$1 ($(free_gb) GB free)"
}

# The stages' temporary files, removed however the script ends (end_run).
run_tmp=$(mktemp -d)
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

# failed_names <log>: the failed tests of a stage's log, one indented line
# each (at most 30): CTest's list, run_whole.sh's failed executables (with the
# test that was running in one killed or stopped by a sanitizer) and their
# failed tests, a fuzz target's crash.
failed_names() {
  {
    sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$1" | grep -E '^[[:space:]]+[0-9]+ - '
    grep -E '^FAIL [^ ]+ \([0-9]+ failed[^)]*\)' "$1" | sed -E 's/\): .*/)/'
    grep -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "$1" | sed -E 's/ \([0-9]+ ms\)$//'
    grep -E '^(==[0-9]+== ?ERROR: libFuzzer|SUMMARY: libFuzzer)' "$1"
  } 2>/dev/null | sed -E 's/^[[:space:]]+//; s/^/  /' | awk '!seen[$0]++' | head -30
}

# stage <title> <function>: runs the function, echoing its output, and records
# "<title>: N passed, M failed (<times>)" from CTest's or run_whole.sh's closing line.
stage() {
  local title=$1 fn=$2 log rc rc_file passed failed line start end times
  echo "== $title"
  log=$(mktemp -p "$run_tmp")
  built_mark=$(mktemp -p "$run_tmp")
  start=$(date +%s)
  rc_file=$(mktemp -p "$run_tmp")
  # In the background: a signal to this script is handled at once, not when
  # the stage ends (end_run).
  { "$fn" 2>&1; echo $? > "$rc_file"; } | tee "$log" &
  wait $!
  rc=$(cat "$rc_file" 2>/dev/null)
  rc=${rc:-1}
  rm -f "$rc_file"
  end=$(date +%s)
  times="$(duration $((end - start)))"
  if [ -s "$built_mark" ]; then
    times+=": build $(duration $(($(cat "$built_mark") - start))), tests $(duration $((end - $(cat "$built_mark"))))"
  fi
  rm -f "$built_mark"
  passed="" failed=""
  # The stage's own closing line is its last: run_whole.sh shows the CTest
  # output of the tests it runs through CTest when one fails, before its own.
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+|^whole: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [[ "$line" == whole:* ]]; then
    passed=$(sed -E 's/^whole: ([0-9]+) passed.*/\1/' <<< "$line")
    failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "$line")
  elif [ -n "$line" ]; then
    failed=$(sed -E 's/.*, ([0-9]+) tests? failed out of.*/\1/' <<< "$line")
    passed=$(( $(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line") - failed ))
  elif [ "$fn" = fuzz_stage ]; then
    # One "Done N runs" line per target that finished its run.
    passed=$(grep -c '^Done [0-9]* runs' "$log" || true)
    failed=$(( rc == 0 ? 0 : 1 ))
  fi
  # What failed, named again in the summary: a run's log may keep only its end.
  local names
  names=$(failed_names "$log")
  rm -f "$log"
  if [ -z "$passed" ]; then
    summary+=("$title: did not run its tests (exit $rc; $times)")
    status=1
    return
  fi
  [ "$rc" -eq 0 ] && [ "$failed" -eq 0 ] || status=1
  summary+=("$title: $passed passed, $failed failed ($times)")
  [ -z "$names" ] || summary+=("$names")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# Every build runs in a session of its own under a watcher
# (scripts/build_watch.sh), itself in another session, so that a signal to
# this script's process group reaches neither. The watcher ends the build's
# whole session (the compilers that ninja starts in process groups of their
# own included: they stay in its session) once the build's command, the
# session's first process, has ended, when asked to, and as soon as this
# script has ended, however it ended (SIGKILL included). A tree's build holds
# build/<tree>.lock (flock, open in each process of the build), so that two
# builds never write one tree: a build that finds it taken waits.
script_pid=$$
script_start=$(start_time $$)
# Every process this script starts carries this variable in its environment,
# whatever its session, group or parent: however the script ends, it ends
# only once none of them is left (end_run).
run_mark=PELMORA_TEST_RUN_${script_pid}_$script_start
export "$run_mark=1"

# A pid file holds "<watcher id> <its start time>": a process that got the id
# after the watcher ended is not taken for it.

# guarded <pid file> <command...>: starts the command under a watcher in the
# background, the watcher's id in <pid file> (a file of this run's own: a run
# never stops another's builds) and in guarded_pid.
guarded() {
  local pid_file=$1
  shift
  setsid scripts/build_watch.sh "$pid_file" "$script_pid" "$script_start" "$@" &
  guarded_pid=$!
  echo "$guarded_pid $(start_time "$guarded_pid")" > "$pid_file"
}

# stop_guarded <pid file>: stops the build that guarded started, and returns
# once its watcher, and so each process of the build, has ended; gives up
# (SIGKILL to the watcher, non-zero status) after stop_limit seconds.
stop_limit=120
stop_guarded() {
  local pid start deadline=$((SECONDS + stop_limit))
  { read -r pid start < "$1"; } 2>/dev/null || return 0
  rm -f "$1"
  [ -n "$start" ] && [ "$(start_time "$pid")" = "$start" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  while [ "$(start_time "$pid")" = "$start" ]; do
    if [ "$SECONDS" -gt "$deadline" ]; then
      echo "the build watcher $pid did not end within $stop_limit s of its SIGTERM; killed" >&2
      [ "$(start_time "$pid")" = "$start" ] && kill -KILL "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.2
  done
}

# tree_locked <tree> <command...>: runs the command holding the tree's lock.
tree_locked() {
  local lock=build/$1.lock
  shift
  mkdir -p build
  if ! flock -n "$lock" true; then
    echo "waiting for the build that holds $lock to end"
  fi
  flock "$lock" "$@"
}

export -f tree_locked

# Each tree's build; a stage builds its own (run_build), and the builds of the
# later stages run ahead of them (below).
tsan_build() {
  PELMORA_BUILD_TARGET=threaded_tests tree_locked tsan scripts/build.sh tsan -DPELMORA_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
asan_build() {
  # The code under test at -O1: the end-to-end procedure tests run several
  # times faster than unoptimised. The tests' own sources build at -O0.
  tree_locked asan scripts/build.sh asan -DPELMORA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DPELMORA_TEST_CODE_O0=ON
}
fuzz_build() {
  tree_locked fuzz scripts/fuzz.sh build
}
release_build() {
  tree_locked release scripts/build.sh release -DPELMORA_TEST_CODE_O0=ON
}
export -f tsan_build asan_build fuzz_build release_build

# run_build <build function>: a stage's own build, in the foreground.
stage_pid=build/stage.$$.pid
run_build() {
  mkdir -p build
  guarded "$stage_pid" "$1"
  wait "$guarded_pid"
  local rc=$?
  rm -f "$stage_pid"
  return "$rc"
}

# Building ahead: while a stage's tests run, the trees of the later stages build
# one after another in the background at the lowest priority, on the processors
# the tests leave idle (most of them wait on simulated boards), starting no
# compile while the load average is above the processors. A stage stops that
# build before building its own tree, where ninja carries on from what was built
# ahead at normal priority; a build that failed ahead fails again there, in the
# stage's log. PELMORA_BUILD_AHEAD=0 builds each tree only in its own stage.
ahead_pid=build/ahead.$$.pid
ahead_log=build/ahead.log
# build_ahead <jobs> <build functions...>
build_ahead() {
  local ahead_jobs=$1
  shift
  [ "${PELMORA_BUILD_AHEAD:-1}" != 0 ] && [ $# -gt 0 ] || return 0
  mkdir -p build
  echo "building ahead in the background: $* (log: $ahead_log)"
  # The lowest priority in its own scheduling group too: with autogroups on,
  # a process's nice value ranks it only within its session's group.
  PELMORA_BUILD_JOBS=$ahead_jobs PELMORA_BUILD_LOAD=$jobs guarded "$ahead_pid" \
    nice -n 19 bash -c 'echo 19 2> /dev/null > /proc/self/autogroup; for fn; do "$fn" || true; done' _ "$@" \
    > "$ahead_log" 2>&1
}
stop_ahead() { stop_guarded "$ahead_pid"; }
stop_builds() {
  stop_guarded "$stage_pid"
  stop_ahead
}
ahead_after_asan=(release_build)
[ -x scripts/fuzz.sh ] && ahead_after_asan=(fuzz_build release_build)
# The processes this script started that are still running: its descendants
# and those carrying its variable (one whose parent has ended, a build's
# session whose watcher has gone).
# run_pids runs in a subshell of the script (a command substitution), which
# it leaves out.
run_pids() {
  local tree marked self=$BASHPID
  tree=$(descendants $$)
  marked=$(marked_pids "$run_mark")
  printf '%s\n%s\n' "$tree" "$marked" | awk -v self="$self" '$1 != "" && $1 != self && !seen[$1]++'
}
# end_run: however the script ends, its builds stop (their watchers), then
# what a stage still runs (its tests) is sent SIGTERM; what is left of it
# after the grace of its tests (scripts/time_limit.sh's PELMORA_TEST_GRACE)
# and 10 s more is killed. Returns once nothing of it is left.
run_grace=$((${PELMORA_TEST_GRACE:-10} + 10))
end_run() {
  trap '' INT TERM HUP
  stop_builds
  local left deadline=$(($(now_us) + run_grace * 1000000))
  left=$(run_pids)
  [ -z "$left" ] || kill -TERM $left 2>/dev/null
  while left=$(run_pids) && [ -n "$left" ]; do
    if [ "$(now_us)" -ge "$deadline" ]; then
      echo "test.sh: processes $(echo $left) were still running $run_grace s after SIGTERM; killed" >&2
      kill -KILL $left 2>/dev/null
    fi
    sleep 0.2
  done
  rm -rf "$run_tmp"
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

tsan_stage() {
  run_build tsan_build || return
  built
  # Half the processors: the tests under ThreadSanitizer compute more than
  # they wait, and take the memory of several builds.
  build_ahead $(((jobs + 1) / 2)) asan_build "${ahead_after_asan[@]}"
  # Whole executables: lock orders and hand-overs between the tests of one
  # process are checked as well. The costs of an earlier AddressSanitizer run,
  # else the estimates of scripts/test_costs.txt, start the longest first and
  # split them.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" PELMORA_TEST_COSTS=build/asan/Testing/Temporary/CTestCostData.txt \
    scripts/run_whole.sh tsan threaded "$jobs"
}

asan_stage() {
  stop_ahead
  run_build asan_build || return
  built
  build_ahead "$jobs" "${ahead_after_asan[@]}"
  # One and a half tests per processor: most wait on simulated boards. The
  # longest single test takes about three minutes in the release build. A
  # fresh tree starts from the estimated costs, so the longest start first. A
  # test past 14 minutes has its threads' stacks printed before it is killed
  # (scripts/time_limit.sh); CTest's own limit is only a backstop.
  python3 scripts/test_costs.py seed build/asan || true
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" PELMORA_TEST_LIMIT=840 \
    ctest --test-dir build/asan -j $((jobs + (jobs + 1) / 2)) --timeout 900 --output-on-failure
}

fuzz_stage() {
  stop_ahead
  run_build fuzz_build || return
  built
  build_ahead "$jobs" release_build
  scripts/fuzz.sh short
}

release_stage() {
  stop_ahead
  run_build release_build || return
  built
  # The executables that took longest under AddressSanitizer (else by the
  # estimates of scripts/test_costs.txt) start first, the longest split into
  # parts that run side by side. Most of them wait on
  # simulated boards (real-time streams, the 10 ms spacing of register writes)
  # rather than compute: several per processor keep the processors busy.
  local release_jobs=$((jobs * 4 < 16 ? jobs * 4 : 16))
  PELMORA_TEST_COSTS=build/asan/Testing/Temporary/CTestCostData.txt scripts/run_whole.sh release "" "$release_jobs"
}

stage "ThreadSanitizer" tsan_stage
drop_tree tsan
stage "AddressSanitizer+UndefinedBehaviorSanitizer" asan_stage
drop_tree asan
if [ -x scripts/fuzz.sh ]; then
  stage "Fuzz targets (short run)" fuzz_stage
  drop_tree fuzz
fi
stage "Release (executables run whole)" release_stage

echo "== Summary"
printf '%s\n' "${summary[@]}"
echo "Whole run: $(duration $(($(date +%s) - run_start)))"
# The closing line stands alone, as test runners print it.
echo "$total_passed passed, $total_failed failed"
exit "$status"
