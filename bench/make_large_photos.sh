#!/usr/bin/env bash
# Makes 30+ MP test photos for the benchmarks in a folder (default: a new
# scratch folder, printed): corpus photos enlarged with ImageMagick, with a
# little noise so that the enlarged detail is not unnaturally smooth.
#   bench/make_large_photos.sh [FOLDER]
set -euo pipefail
corpus=${TARVIK_CORPUS:-$(dirname "$0")/../../shared/corpus}
out=${1:-$(mktemp -d)}
mkdir -p "$out"
im=$(command -v magick || command -v convert)
make() {  # source, geometry, name, extra options
  local src=$1 geometry=$2 name=$3
  shift 3
  [ -s "$out/$name" ] || "$im" "$corpus/$src" -resize "$geometry!" -attenuate 0.4 +noise Gaussian "$@" "$out/$name"
}
make camera/mei_samsung_galaxy_s7_edge.jpg 7056x4704 photo_33mp_420.jpg -quality 90 -sampling-factor 2x2
make large/lomiri_kleiber_6028x3391.jpg 9216x5184 photo_48mp_422.jpg -quality 92 -sampling-factor 2x1
make camera/mei_apple_iphone4s.jpg 8160x6120 photo_50mp_progressive.jpg -quality 88 -interlace JPEG
echo "$out"
