#!/usr/bin/env bash
# Builds everything and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ -x build/release/lab/PelmoraLab ]; then
  exec build/release/lab/PelmoraLab "$@"
fi
echo "build/release/lab/PelmoraLab was not built." >&2
exit 1
