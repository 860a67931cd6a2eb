#!/usr/bin/env bash
# Builds everything and starts the program; until the program exists it builds the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ -x build/release/lab/PelmoraLab ]; then
  exec build/release/lab/PelmoraLab "$@"
fi
echo "Built the libraries in build/release (PelmoraAmp, PelmoraQRF); the PelmoraLab program is not part of the build yet."
