#!/usr/bin/env bash
# scripts/build.sh [tree] [cmake options...]: configures and builds one build tree under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}; shift || true
cmake -S . -B "build/$tree" -G Ninja "$@" >/dev/null
cmake --build "build/$tree" -j "$(nproc)"
