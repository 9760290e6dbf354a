#!/bin/sh
# Geeqie (Debian package) as a yardstick for opening a folder: its thumbnails at 256 pixels, cold
# (empty thumbnail cache), under its own Xvfb. Prints the seconds until the first FIRST thumbnails
# (about one screen) and until every photo of the folder has one, counted as Geeqie writes its
# freedesktop thumbnail files.
#
#   bench/geeqie_open.sh FOLDER [FIRST]
#
# Build a folder the way workspace_open_bench does: hard links of one CR3 or of a few 24-megapixel
# JPEGs, e.g.  mkdir /tmp/cr3 && for i in $(seq -w 1 1000); do ln sample.CR3 /tmp/cr3/IMG_$i.CR3; done
set -eu
folder=$(realpath "$1")
first=${2:-60}
total=$(find "$folder" -maxdepth 1 -type f | wc -l)
work=$(mktemp -d)
display=:$((90 + $$ % 100))
trap 'kill "$geeqie" "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb "$display" -screen 0 1920x1080x24 >/dev/null 2>&1 &
xvfb=$!
sleep 1
export HOME="$work" DISPLAY="$display"

# A first run writes the default settings; then icon view with 256-pixel thumbnails.
geeqie "$folder" >/dev/null 2>&1 &
geeqie=$!
sleep 4
geeqie --remote --quit >/dev/null 2>&1 || true
wait "$geeqie" 2>/dev/null || true
rc="$work/.config/geeqie/geeqierc.xml"
sed -i -e 's/file_view_type = "0"/file_view_type = "1"/' -e 's/show_thumbnails = "false"/show_thumbnails = "true"/' \
    -e 's/thumbnails.max_width = "[0-9]*"/thumbnails.max_width = "256"/' \
    -e 's/thumbnails.max_height = "[0-9]*"/thumbnails.max_height = "256"/' "$rc"
rm -rf "$work/.cache/thumbnails" "$work/.cache/geeqie/thumbnails"

count() { find "$work/.cache/thumbnails" "$work/.cache/geeqie/thumbnails" -type f -name '*.png' 2>/dev/null | wc -l; }
start=$(date +%s.%N)
geeqie "$folder" >/dev/null 2>&1 &
geeqie=$!
first_at=""
while :; do
    n=$(count)
    now=$(date +%s.%N)
    elapsed=$(echo "$now - $start" | bc)
    if [ -z "$first_at" ] && [ "$n" -ge "$first" ]; then first_at=$elapsed; fi
    if [ "$n" -ge "$total" ]; then break; fi
    if [ "$(echo "$elapsed > 600" | bc)" = 1 ]; then echo "gave up at $n of $total thumbnails"; break; fi
    sleep 0.05
done
echo "geeqie $folder: first $first thumbnails ${first_at:-never} s, all $n of $total ${elapsed} s"
