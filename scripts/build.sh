#!/usr/bin/env bash
# scripts/build.sh [tree] [cmake options...]: configures and builds one build tree under build/.
# PELMORA_BUILD_TARGET names one target to build instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}; shift || true
cmake -S . -B "build/$tree" -G Ninja "$@" >/dev/null
cmake --build "build/$tree" -j "$(nproc)" ${PELMORA_BUILD_TARGET:+--target "$PELMORA_BUILD_TARGET"}
