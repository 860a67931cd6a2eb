#!/usr/bin/env bash
# scripts/build.sh [tree] [cmake options...]: configures and builds one build tree under build/.
# PELMORA_BUILD_TARGET names one target to build instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}; shift || true
# ccache keys on paths relative to the checkout, so another clone on this
# machine (CI's) reuses what a build here compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "build/$tree" -G Ninja "$@" >/dev/null
cmake --build "build/$tree" -j "$(nproc)" ${PELMORA_BUILD_TARGET:+--target "$PELMORA_BUILD_TARGET"}
