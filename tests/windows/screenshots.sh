#!/usr/bin/env bash
# The screenshot scene of the window tests (CorpusRunTest.Screenshots) in the
# Windows build, under Wine in a throw-away prefix; the pictures, read
# through the system's screen device as BMP files, are saved as PNG files.
#   screenshots.sh OUT_DIR GUI_CORPUS_TESTS_EXE
# Needs a display (run under xvfb-run -a); TARVIK_CORPUS names the corpus.
set -u
out=$(mkdir -p "$1" && cd "$1" && pwd)
exe=$2
corpus=${TARVIK_CORPUS:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/corpus}
win() { printf 'Z:%s' "${1//\//\\}"; }
tmp=$(mktemp -d /tmp/tarvik-shots-wine.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; rm -rf "$tmp"' EXIT
timeout 120 wineboot -i >/dev/null 2>&1
TARVIK_CORPUS=$(win "$corpus") TARVIK_SCREENSHOT_DIR=$(win "$out") \
  timeout 300 wine "$exe" --gtest_filter='CorpusRunTest.Screenshots' 2>/dev/null | tr -d '\r' |
  sed -E "s#^saved .*[\\/]([^\\/]+)\.bmp\$#saved $out/\1.png#"
for bmp in "$out"/*.bmp; do
  [ -e "$bmp" ] || continue
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
done
