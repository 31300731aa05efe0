#!/usr/bin/env bash
# Draws the window's images with ImageMagick: the program's logo (a white loudspeaker with
# sound waves on a blue tile, the blue of the window's caption bar) at the sizes the window
# and the tray use, logo_64.png (window icon), logo_32.png, logo_24.png (caption),
# logo_16.png (tray); and the drop-down arrow of the loudspeaker list, arrow_down.png.
# The PNG files are committed; run this again only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")"

# A thick arc around (cx, cy) of radius r, width w, from -a to +a degrees, as a filled
# polygon with round ends (ImageMagick 6 closes stroked open paths, so no strokes here).
band() {
  awk -v cx="$1" -v cy="$2" -v r="$3" -v w="$4" -v a="$5" 'BEGIN {
    pi = atan2(0, -1); n = 32; s = ""; ro = r + w / 2; ri = r - w / 2
    for (i = 0; i <= n; i++) { t = (-a + 2 * a * i / n) * pi / 180; s = s sprintf("%.2f,%.2f ", cx + ro * cos(t), cy + ro * sin(t)) }
    for (i = n; i >= 0; i--) { t = (-a + 2 * a * i / n) * pi / 180; s = s sprintf("%.2f,%.2f ", cx + ri * cos(t), cy + ri * sin(t)) }
    sub(/ $/, "", s); printf "polygon %s", s
    for (k = -1; k <= 1; k += 2) { t = k * a * pi / 180; x = cx + r * cos(t); y = cy + r * sin(t); printf " circle %.2f,%.2f %.2f,%.2f", x, y, x + w / 2, y }
  }'
}

tile="fill #0098e2 roundrectangle 8,8 247,247 52,52"

# Large drawing: two waves.
convert -size 256x256 xc:none -draw "$tile" \
  -draw "fill white polygon 30,102 68,102 112,62 112,194 68,154 30,154" \
  -draw "fill white $(band 104 128 52 20 50)" \
  -draw "fill white $(band 104 128 98 20 52)" \
  -strip large.png
# Small drawing: bolder, one wave, so that it stays readable at 16 and 24 pixels.
convert -size 256x256 xc:none -draw "$tile" \
  -draw "fill white polygon 34,96 76,96 124,50 124,206 76,160 34,160" \
  -draw "fill white $(band 112 128 84 32 50)" \
  -strip small.png

for s in 64 32; do convert large.png -resize ${s}x${s} -strip logo_${s}.png; done
for s in 24 16; do convert small.png -resize ${s}x${s} -strip logo_${s}.png; done
rm -f large.png small.png

# Drop-down arrow: a small grey triangle pointing down.
convert -size 80x48 xc:none -draw "fill #666666 polygon 4,6 76,6 40,42" -resize 10x6 -strip arrow_down.png
