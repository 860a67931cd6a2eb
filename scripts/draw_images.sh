#!/usr/bin/env bash
# scripts/draw_images.sh: draws the pictures that the program reads from the
# "images" folder of its working directory (scripts/run.sh starts it in the
# checkout) with ImageMagick; pictures the program also compiles in are
# copied from lab/resources/images and lab/src/file_conversion/images.
set -euo pipefail
cd "$(dirname "$0")/.."
out=images
mkdir -p "$out"
red='#C82828'
blank() { convert -size "$1" xc:none "$@"; }
# 2-pixel lines as filled rectangles keep the edges sharp.
lines() {
  local size=$1 file=$2; shift 2
  local draw=()
  for r in "$@"; do draw+=(-draw "rectangle $r"); done
  convert -size "$size" xc:none -fill "$red" -stroke none "${draw[@]}" "$out/$file"
}

cp lab/resources/images/stimulus_step.png lab/resources/images/stimulus_pulse.png \
   lab/resources/images/stimulus_pulse_delta_y.png lab/resources/images/show_left_column.png "$out/"
cp lab/src/file_conversion/images/reload.png lab/src/file_conversion/images/copy_up_left.png \
   lab/src/file_conversion/images/copy_down_left.png "$out/"

lines 32x32 stimulus_flat.png "2,15 29,16"
lines 32x32 stimulus_ramp_up.png "2,22 8,23" "7,17 8,23" "7,17 14,18" "13,12 14,18" "13,12 20,13" \
  "19,8 20,13" "19,8 29,9"
convert "$out/stimulus_ramp_up.png" -flop "$out/stimulus_ramp_down.png"
convert lab/resources/images/show_left_column.png -flop "$out/show_right_column.png"

# Group-box indicators: a box with a plus (collapsed) or a minus (expanded).
box=(-size 13x13 xc:none -fill white -stroke '#505050' -draw "rectangle 0,0 12,12" -stroke none -fill black)
convert "${box[@]}" -draw "rectangle 3,6 9,6" -draw "rectangle 6,3 6,9" "$out/checkbox_expand.png"
convert "${box[@]}" -draw "rectangle 3,6 9,6" "$out/checkbox_contract.png"

# Welcome page pictures: the program's name, and a hummingbird at a flower.
convert -size 100x25 xc:none -font DejaVu-Sans-Bold -pointsize 15 -fill '#1E4F9C' -gravity west \
  -annotate +2+0 'Pelmora' -fill "$red" -annotate +70+0 'Lab' "$out/pelmora_logo.png"
convert -size 64x64 xc:none \
  -stroke '#2E8B3A' -strokewidth 3 -draw "line 44,40 44,62" -fill '#2E8B3A' -stroke none \
  -draw "ellipse 50,54 6,3 0,360" \
  -fill '#E0407A' -draw "circle 44,27 44,33" -draw "circle 52,33 52,39" -draw "circle 36,33 36,39" \
  -draw "circle 48,41 48,46" -draw "circle 40,41 40,46" -fill '#F2C230' -draw "circle 44,35 44,39" \
  -fill '#1F7A7A' -draw "ellipse 16,20 9,5 0,360" -draw "circle 25,16 25,20" \
  -fill '#2FA59A' -draw "polygon 12,18 6,6 20,16" -fill '#12504F' -draw "polygon 4,22 -2,27 9,21" \
  -stroke black -strokewidth 1 -draw "line 28,17 37,24" -fill black -stroke none -draw "point 26,15" \
  "$out/hummingbird_flower.png"
