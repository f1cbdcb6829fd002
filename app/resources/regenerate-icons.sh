#!/usr/bin/env bash
# Remakes the icon files from make_icon.py (needs python3 and ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"
python3 make_icon.py 16 32 48 64 128 256
for s in 16 32 48 64 128 256; do convert icon-$s.pam -strip wxtarvik-$s.png; done
convert icon-16.pam icon-32.pam icon-48.pam icon-256.pam wxtarvik.ico
# The embedded icon: XPM arrays named as the window's icon resource.
{
  echo "// The program's icon, made by regenerate-icons.sh from make_icon.py."
  echo "#pragma once"
  for s in 16 32 48; do
    name=aaaaaaaa_${s}_xpm
    [ "$s" = 48 ] && name=aaaaaaaa_xpm
    convert icon-$s.pam -channel A -threshold 50% +channel xpm:- \
      | sed -e "s/^static const char \*_\[\] = {/static const char* const ${name}[] = {/" -e '/^\/\* XPM \*\//d'
  done
} > ../app_icon_xpm.h
rm -f icon-*.pam
