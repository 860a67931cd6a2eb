#!/usr/bin/env bash
# scripts/fuzz.sh short|long: builds the fuzz targets with clang and libFuzzer in
# build/fuzz and runs the capture-file reader's target on a generated seed corpus.
#   short: a few seconds with a fixed seed (run by scripts/test.sh)
#   long:  until stopped (or for FUZZ_SECONDS; FUZZ_JOBS parallel jobs), by hand;
#          crashes land in build/fuzz/artifacts
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
tree=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMORA_BUILD_FUZZ=ON -DPELMORA_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -Wno-inconsistent-missing-override" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$tree" --target qrf_reader_fuzz qrf_fuzz_seeds
cmake --build "$tree" --target usb_packet_fuzz

seeds="$tree/seeds/qrf_reader"
corpus="$tree/corpus/qrf_reader"
artifacts="$tree/artifacts/"
mkdir -p "$corpus" "$artifacts"
ASAN_OPTIONS=detect_leaks=0 "$tree/qrf/qrf_fuzz_seeds" "$seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
case "$mode" in
  short)
    "$tree/qrf/qrf_reader_fuzz" -seed=1 -max_total_time=${FUZZ_SECONDS:-10} -max_len=8192 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
      "$corpus" "$seeds"
    # USB packet stream: seeds are a credit packet, a read response with a
    # requester id past the slots, a truncated sample packet and STM32 blocks.
    usb_seeds="$tree/seeds/usb_packet"
    usb_corpus="$tree/corpus/usb_packet"
    mkdir -p "$usb_seeds" "$usb_corpus"
    printf '\x07\x02\x03\x01\x00\x20\x00\x03\x04\x00\x04\x01\x02\x03\x04' > "$usb_seeds/credit_and_response"
    printf '\x10\xff\x06\x01\x02\x00\x02\x02\x00\x07\x00' > "$usb_seeds/truncated_and_error"
    printf '\x05\x01\xff\x01\x00\x00\x10\x00\x20\x01\xff' > "$usb_seeds/stm32_blocks"
    "$tree/amp/usb_packet_fuzz" -seed=1 -max_total_time=${FUZZ_SECONDS:-10} -max_len=4096 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
      "$usb_corpus" "$usb_seeds"
    ;;
  long)
    # Run inside the build tree: with FUZZ_JOBS, libFuzzer writes its fuzz-N.log files there.
    cd "$tree"
    jobs=()
    [ -n "${FUZZ_JOBS:-}" ] && jobs=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
    ./qrf/qrf_reader_fuzz -max_total_time=${FUZZ_SECONDS:-0} -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix=artifacts/ "${jobs[@]}" \
      corpus/qrf_reader seeds/qrf_reader
    ;;
  *)
    echo "usage: $0 short|long" >&2
    exit 2
    ;;
esac

# The program's protocol and stimulus readers, in the short run only.
if [ "$mode" = short ]; then
  cmake --build "$tree" --target lab_protocol_fuzz
  mkdir -p "$tree/corpus/lab_protocol"
  "$tree/lab/lab_protocol_fuzz" -seed=1 -max_total_time=${FUZZ_SECONDS:-10} -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
    "$tree/corpus/lab_protocol" lab/fuzz/seeds
fi
