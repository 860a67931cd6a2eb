#!/usr/bin/env bash
# scripts/tests/temp_files_test.sh <build tree>: test executables leave nothing
# in the temporary folder, however their tests end: passed, in a fixture's
# folder named after a parameterized test, in a child process that leaves with
# exit() or is killed as hung. Each runs (whole or a filter of it) with TMPDIR
# at a fresh empty folder, which must be empty once it has ended; they run
# side by side.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tests/expect.sh"
tree=$(cd "${1:?usage: temp_files_test.sh <build tree>}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# <executable, in the tree> <filter>: writers of device lists, scratch and
# trace folders, and tests whose cases run in child processes.
runs=(
  "amp/api_close_mt_test *"
  "amp/api_close_devices_mt_test Callbacks/DeviceCallback.*/Acquisition_Exit:Devices/CloseDuringCall.*/Nixo_Calibration_ExitHandler"
  "amp/api_close_devices_mt_test ChildGuard.*"
  "amp/api_exit_without_finalize_mt_test *"
  "amp/hw_state_file_test *"
  "amp/ok_registers_test *"
  "amp/okapi_cell_test Boards/CellThroughLibrary.StepAndRampAppearFromTheStartMarkOn/korval_plus"
  "amp/okapi_device_list_test *"
  "amp/okapi_lifecycle_test OkApiLifecycle.ConfiguredBoardsAndAnEmptyMachine"
  "amp/okapi_stop_mt_test StopFromThreads.TwoSimultaneousStopsBothReturn"
  "platform/cell/sim_config_test *"
  "platform/frontpanel/fp_board_test *"
  "platform/frontpanel/fp_cell_test *"
  "qrf/qrf_api_test *"
  "lab/lab_panel_amplifier_settings_test AmplifierSettings.NixoRangesWithUnitsAndSensibleDigits"
)
n=0
for run in "${runs[@]}"; do
  read -r exe filter <<< "$run"
  n=$((n + 1))
  if [ ! -x "$tree/$exe" ]; then
    echo "not built: $tree/$exe" > "$work/$n.log"
    echo 127 > "$work/$n.rc"
    continue
  fi
  mkdir "$work/$n"
  # From the executable's folder, as CTest runs it.
  (cd "$(dirname "$tree/$exe")" && TMPDIR=$work/$n "$tree/$exe" --gtest_filter="$filter" > "$work/$n.log" 2>&1
   echo $? > "$work/$n.rc") &
done
wait
n=0
for run in "${runs[@]}"; do
  read -r exe filter <<< "$run"
  n=$((n + 1))
  rc=$(cat "$work/$n.rc")
  left=$(ls -A "$work/$n" 2> /dev/null)
  expect "$exe ($filter) passes (exit $rc)" '[ "$rc" = 0 ]'
  expect "$exe ($filter) leaves nothing in its temporary folder, not: $(echo $left)" '[ -z "$left" ]'
  [ "$rc" = 0 ] || tail -30 "$work/$n.log"
done
[ "$failed" = 0 ] || exit 1
echo "temp_files: no test executable left anything in its temporary folder"
