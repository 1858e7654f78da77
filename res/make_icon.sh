#!/bin/sh
# Draws the program icon (res/korvelupdate.ico): a clock dial with a green
# circular arrow around it, meaning "new firmware for the clock". Needs
# ImageMagick. Run it again only when the artwork changes; the .ico is kept
# in the repository.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
S=256
convert -size ${S}x${S} xc:none \
  -stroke '#1f8a3a' -strokewidth 22 -fill none -draw 'arc 18,18 238,238 200,500' \
  -stroke none -fill '#1f8a3a' -draw 'polygon 238,82 252,150 186,128' \
  -stroke '#163a6b' -strokewidth 10 -fill '#f4f1e6' -draw 'circle 128,128 128,52' \
  -stroke '#163a6b' -strokewidth 8 \
  -draw 'line 128,62 128,78' -draw 'line 194,128 178,128' -draw 'line 128,194 128,178' -draw 'line 62,128 78,128' \
  -stroke '#163a6b' -strokewidth 12 -draw 'line 128,128 128,86' \
  -stroke '#c0392b' -strokewidth 8 -draw 'line 128,128 166,146' \
  -stroke none -fill '#163a6b' -draw 'circle 128,128 128,118' \
  "$tmp/big.png"
# Small (title bar, task bar) and large images at 100 %, 125 % and 150 %
# display scale, so the system never has to shrink or blow one up there.
sizes="16 20 24 32 40 48"
for n in $sizes; do convert "$tmp/big.png" -resize ${n}x${n} "$tmp/i$n.png"; done
# shellcheck disable=SC2046
convert $(for n in $sizes; do echo "$tmp/i$n.png"; done) korvelupdate.ico
