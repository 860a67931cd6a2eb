#!/usr/bin/env bash
# scripts/test.sh on a low and on a roomy disk: its summary counts each
# stage's own closing line; on a low disk no tree builds
# ahead, ccache is off for every build and each stage's tree but the release
# tree is emptied once the stage has ended, keeping its logs, CTest's records
# and the fuzz crashes; on a roomy one every tree stays whole. Runs the script
# in a copy of the scripts folder whose setup, build, fuzz and test runners
# are stand-ins that leave a tree's files behind.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tests/expect.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stub_tree() {
  local tree=$1
  mkdir -p "$tree/scripts" "$tree/bin"
  cp "$here/test.sh" "$here/processes.sh" "$here/build_watch.sh" "$tree/scripts/"
  printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup.sh"
  # A build: its tree's files, and a line naming the tree and whether ccache is off.
  cat > "$tree/scripts/build.sh" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
mkdir -p "build/$1/Testing/Temporary"
touch "build/$1/CMakeCache.txt" "build/$1/Testing/Temporary/CTestCostData.txt"
echo "$1 ccache_disable=${CCACHE_DISABLE:-}" >> build/built.txt
STUB
  cat > "$tree/scripts/fuzz.sh" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
if [ "$1" = build ]; then
  mkdir -p build/fuzz/artifacts
  touch build/fuzz/CMakeCache.txt build/fuzz/artifacts/crash-1
  echo "fuzz ccache_disable=${CCACHE_DISABLE:-}" >> build/built.txt
else
  echo "Done 5 runs"
fi
STUB
  cat > "$tree/scripts/run_whole.sh" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
mkdir -p "build/$1/whole"
touch "build/$1/whole/a.log"
# A failed test run through CTest shows CTest's closing line before the run's own.
echo "83% tests passed, 1 tests failed out of 6"
echo "whole: 7 passed, 1 failed"
STUB
  printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 1"\n' > "$tree/bin/ctest"
  chmod +x "$tree/scripts/"*.sh "$tree/bin/ctest"
}

# case: limit (GB) | low disk | trees emptied
cases=(
  "1000000|1|tsan asan fuzz"
  "0|0|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r limit low emptied <<< "$row"
  tree=$work/$limit
  stub_tree "$tree"
  # Run from a low-disk test run, the outer script's settings are not this one's.
  env -u PELMORA_BUILD_AHEAD -u CCACHE_DISABLE PATH="$tree/bin:$PATH" PELMORA_LOW_DISK_GB="$limit" \
    bash "$tree/scripts/test.sh" > "$tree/log" 2>&1 < /dev/null
  rc=$?
  expect "limit $limit: the run fails as its stand-in runs do ($rc)" '[ "$rc" = 1 ]'
  expect "limit $limit: the summary counts each run's own closing line" \
    'grep -q "^ThreadSanitizer: 7 passed, 1 failed" "$tree/log" && grep -q "^Release (executables run whole): 7 passed, 1 failed" "$tree/log" && grep -q "^16 passed, 2 failed$" "$tree/log"'
  for t in tsan asan fuzz release; do
    expect "limit $limit: build/$t keeps its logs" '[ -e "$tree/build/$t/whole/a.log" ] || [ "$t" = fuzz ] || [ "$t" = asan ]'
    expect "limit $limit: build/$t keeps CTest's records" '[ -e "$tree/build/$t/Testing/Temporary/CTestCostData.txt" ] || [ "$t" = fuzz ]'
    if [[ " $emptied " == *" $t "* ]]; then
      expect "limit $limit: build/$t is emptied" '[ ! -e "$tree/build/$t/CMakeCache.txt" ]'
    else
      expect "limit $limit: build/$t stays whole" '[ -e "$tree/build/$t/CMakeCache.txt" ]'
    fi
  done
  expect "limit $limit: the fuzz crashes stay" '[ -e "$tree/build/fuzz/artifacts/crash-1" ]'
  if [ "$low" = 1 ]; then
    expect "limit $limit: no tree builds ahead" '! grep -q "building ahead" "$tree/log"'
    expect "limit $limit: ccache is off for every build" \
      '[ "$(grep -c "ccache_disable=1$" "$tree/build/built.txt")" = "$(wc -l < "$tree/build/built.txt")" ]'
    expect "limit $limit: the run says why" 'grep -q "GB free here: one build tree at a time" "$tree/log"'
  else
    expect "limit $limit: the later trees build ahead" 'grep -q "building ahead" "$tree/log"'
    expect "limit $limit: ccache stays on" '! grep -q "ccache_disable=1" "$tree/build/built.txt"'
  fi
  [ "$failed" = 0 ] || { cat "$tree/log"; exit 1; }
done
echo "test.sh: low and roomy disk cases passed"
