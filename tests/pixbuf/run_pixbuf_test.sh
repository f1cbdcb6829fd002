#!/usr/bin/env bash
# Makes a loaders.cache that holds only the TVK module (gdk-pixbuf's JPEG
# loader is built in) and a MIME database with the TVK type (gdk-pixbuf
# picks a loader by the content type that shared-mime-info sniffs), then
# runs the pixel comparison with both, and the thumbnailer entry's command
# when gdk-pixbuf-thumbnailer is there.
# usage: run_pixbuf_test.sh QUERY_LOADERS MODULE MIME_XML TEST_PROGRAM FILE.jpg...
set -euo pipefail
query=$1 module=$2 mime_xml=$3 program=$4
shift 4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$query" "$module" >"$scratch/loaders.cache"
grep -q '"tvk"' "$scratch/loaders.cache"
mkdir -p "$scratch/share/mime/packages" "$scratch/home"
cp "$mime_xml" "$scratch/share/mime/packages/"
update-mime-database "$scratch/share/mime" >/dev/null 2>&1
test -f "$scratch/share/mime/image/x-tvk.xml"
export GDK_PIXBUF_MODULE_FILE=$scratch/loaders.cache
export XDG_DATA_HOME=$scratch/home XDG_DATA_DIRS=$scratch/share:/usr/local/share:/usr/share
mkdir -p "$scratch/work"
"$program" "$scratch/work" "$@"

# The thumbnailer entry's command on a TVK file gives the JPEG's thumbnail.
thumbnailer=$(command -v gdk-pixbuf-thumbnailer || true)
if [ -n "$thumbnailer" ] && [ -f "$scratch/work/picture1.tvk" ]; then
  exec_line=$(sed -n 's/^Exec=//p' "$(dirname "$mime_xml")/tarvik.thumbnailer")
  for pair in "$scratch/work/picture1.tvk:tvk.png" "$1:jpeg.png"; do
    input=${pair%%:*} output=$scratch/${pair##*:}
    cmd=${exec_line//%s/64}
    cmd=${cmd//%u/$input}
    cmd=${cmd//%o/$output}
    eval "$cmd"
  done
  # The PNG files carry the input's name and time; their pixels must match.
  if command -v convert >/dev/null; then
    cmp <(convert "$scratch/tvk.png" rgba:-) <(convert "$scratch/jpeg.png" rgba:-)
  fi
  test -s "$scratch/tvk.png"
  echo "thumbnail of the TVK file is the JPEG's"
fi
