#!/usr/bin/env bash
# scripts/fuzz.sh short|long|build [target]: builds the fuzz targets with clang and
# libFuzzer in build/fuzz and runs them, each on its seed corpus: the capture
# file reader, the USB packet parser, the protocol readers, the settings file,
# the amplifier state file, calibration files, custom configuration files,
# "sequencing_keys.txt", the playback page's protocol scan, the FPGA frame
# decoding and the simulated-device file.
#   short: every target for FUZZ_SECONDS (6) with a fixed seed (run by scripts/test.sh)
#   long:  one target (qrf_reader unless named) until stopped, or for
#          FUZZ_SECONDS, with FUZZ_JOBS parallel jobs; by hand
#   build: builds the targets (every one unless named) and their seeds only
# Crashes land in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
only=${2:-}
# Absolute paths: the settings target changes its working directory.
root=$PWD
tree=$root/build/fuzz
case "$mode" in
  short | long | build) ;;
  *)
    echo "usage: $0 short|long|build [target]" >&2
    exit 2
    ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMORA_BUILD_FUZZ=ON -DPELMORA_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -Wno-inconsistent-missing-override" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

# name | executable in the tree | seed folders (blank-separated) | longest input
targets=(
  "qrf_reader|qrf/qrf_reader_fuzz|$tree/seeds/qrf_reader|8192"
  "usb_packet|amp/usb_packet_fuzz|$tree/seeds/usb_packet|4096"
  "lab_protocol|lab/lab_protocol_fuzz|$root/lab/fuzz/seeds/protocol|4096"
  "settings|lab/lab_settings_fuzz|$root/lab/fuzz/seeds/settings|4096"
  "state_file|amp/amp_state_file_fuzz|$tree/seeds/amp/state $root/amp/fuzz/seeds/state|131072"
  "calibration|amp/amp_calibration_fuzz|$tree/seeds/amp/calibration|65536"
  "custom_config|amp/amp_custom_config_fuzz|$root/amp/fuzz/seeds/custom_config|4096"
  "sequencing_keys|lab/lab_sequencing_keys_fuzz|$root/lab/fuzz/seeds/sequencing_keys|4096"
  "playback_protocol|lab/lab_playback_protocol_fuzz|$root/lab/fuzz/seeds/protocol|4096"
  "fpga_frame|amp/amp_fpga_frame_fuzz|$tree/seeds/amp/fpga_frame|65536"
  "sim_config|platform/cell/sim_config_fuzz|$root/platform/cell/fuzz/seeds|4096"
)
[ "$mode" = long ] && only=${only:-qrf_reader}

# Only the fuzz targets, the seed generators and what they link.
build=(qrf_fuzz_seeds amp_fuzz_seeds)
for t in "${targets[@]}"; do
  IFS='|' read -r name exe _ _ <<<"$t"
  [ -z "$only" ] || [ "$only" = "$name" ] && build+=("$(basename "$exe")")
done
cmake --build "$tree" -j"${FUZZ_BUILD_JOBS:-${PELMORA_BUILD_JOBS:-$(nproc)}}" --target "${build[@]}" \
  ${PELMORA_BUILD_LOAD:+-- -l "$PELMORA_BUILD_LOAD"}

# Generated seeds: capture files, state and calibration files and FPGA
# streams from the libraries' own writers; a few USB packet streams.
ASAN_OPTIONS=detect_leaks=0 "$tree/qrf/qrf_fuzz_seeds" "$tree/seeds/qrf_reader"
ASAN_OPTIONS=detect_leaks=0 "$tree/amp/amp_fuzz_seeds" "$tree/seeds/amp"
# USB packet stream: a credit packet, a read response with a requester id past
# the slots, a truncated sample packet and STM32 blocks.
usb_seeds="$tree/seeds/usb_packet"
mkdir -p "$usb_seeds" "$tree/artifacts"
printf '\x07\x02\x03\x01\x00\x20\x00\x03\x04\x00\x04\x01\x02\x03\x04' > "$usb_seeds/credit_and_response"
printf '\x10\xff\x06\x01\x02\x00\x02\x02\x00\x07\x00' > "$usb_seeds/truncated_and_error"
printf '\x05\x01\xff\x01\x00\x00\x10\x00\x20\x01\xff' > "$usb_seeds/stm32_blocks"
[ "$mode" != build ] || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
artifacts="$tree/artifacts/"
for t in "${targets[@]}"; do
  IFS='|' read -r name exe seeds max_len <<<"$t"
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  corpus="$tree/corpus/$name"
  mkdir -p "$corpus"
  case "$mode" in
    short)
      echo "== $name"
      "$tree/$exe" -seed=1 -max_total_time="${FUZZ_SECONDS:-6}" -max_len="$max_len" \
        -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
        "$corpus" $seeds
      ;;
    long)
      # Run inside the build tree: with FUZZ_JOBS, libFuzzer writes its fuzz-N.log files there.
      jobs=()
      [ -n "${FUZZ_JOBS:-}" ] && jobs=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
      (cd "$tree" && "$tree/$exe" -max_total_time="${FUZZ_SECONDS:-0}" -max_len="$((max_len * 8))" \
        -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" "${jobs[@]}" "$corpus" $seeds)
      ;;
  esac
done
