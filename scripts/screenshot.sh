#!/usr/bin/env bash
# scripts/screenshot.sh [out.png]: builds PelmoraLab, starts it on a virtual X
# display (Xvfb) with a fresh home directory and saves a screenshot of the screen.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshot.png}")
scripts/setup.sh
scripts/build.sh release
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The program's folders exist, as after a first start, so no first-start box covers the window.
mkdir -p "$home/PelmoraLab/captures" "$home/PelmoraLab/protocols"
mkdir -p "$(dirname "$out")"
HOME="$home" OUT="$out" xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  build/release/lab/PelmoraLab &
  pid=$!
  for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"PelmoraLab\"" && break
    sleep 0.1
  done
  sleep 1
  import -window root "$OUT"
  kill "$pid"
  wait "$pid" || true
'
echo "Screenshot: $out"
