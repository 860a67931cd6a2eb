#!/usr/bin/env bash
# scripts/build.sh [tree] [cmake options...]: configures and builds one build tree under build/.
# PELMORA_BUILD_TARGET names one target to build instead of everything;
# PELMORA_BUILD_JOBS sets the parallel jobs (default: the processors) and
# PELMORA_BUILD_LOAD makes ninja start no job while the load average is above it.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}; shift || true
cmake -S . -B "build/$tree" -G Ninja "$@" >/dev/null
cmake --build "build/$tree" -j "${PELMORA_BUILD_JOBS:-$(nproc)}" ${PELMORA_BUILD_TARGET:+--target "$PELMORA_BUILD_TARGET"} \
  ${PELMORA_BUILD_LOAD:+-- -l "$PELMORA_BUILD_LOAD"}
