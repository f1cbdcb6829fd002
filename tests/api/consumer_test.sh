#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds programs against it:
# a C program with pkg-config (shared and static), a C++ one with CMake's
# find_package(Tarvik) (Tarvik::tarvik and Tarvik::tarvik_static). Each
# must restore the sample byte for byte. A C program built with nothing but
# `pkg-config --cflags --libs tarvik` gets a photo's size from
# tarvik_get_info, sets the threads and the check by key and round-trips the
# photo through callbacks.
# usage: consumer_test.sh BUILD_DIR SOURCE_DIR CMAKE PKG_CONFIG CC CXX VERSION [PHOTO...]
set -euo pipefail
build=$1 src=$2 cmake=$3 pkgconfig=$4 cc=$5 cxx=$6 version=$7
shift 7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
sample=$src/data/sample.jpg

# The run-time library and the development files, as the two packages hold them.
"$cmake" --install "$build" --component library --prefix "$prefix" >/dev/null
"$cmake" --install "$build" --component dev --prefix "$prefix" >/dev/null
test -f "$prefix/include/tarvik.h"
# (lib/ or, on Debian, the multiarch lib/x86_64-linux-gnu/)
soname=$(find "$prefix" -name 'libtarvik.so.[0-9]')
libdir=$(dirname "$soname")
test -L "$libdir/libtarvik.so"

export PKG_CONFIG_PATH=$libdir/pkgconfig
test "$("$pkgconfig" --modversion tarvik)" = "$version"
test -f "$prefix/include/tarvik_version.h"
cp "$src/consumer/consumer.cpp" "$scratch/consumer.cpp"
# shellcheck disable=SC2046
"$cxx" -o "$scratch/pc_shared" "$scratch/consumer.cpp" $("$pkgconfig" --cflags --libs tarvik)
LD_LIBRARY_PATH=$libdir "$scratch/pc_shared" "$sample"
# The C test program against the installed header, linked statically.
# shellcheck disable=SC2046
"$cc" -std=c99 -pthread -c -o "$scratch/test_api.o" "$src/test_api.c" $("$pkgconfig" --cflags tarvik)
# shellcheck disable=SC2046
"$cc" -pthread -o "$scratch/pc_static" "$scratch/test_api.o" "$libdir/libtarvik.a" $("$pkgconfig" --static --libs-only-other --libs-only-l tarvik | sed 's/-ltarvik//')
"$scratch/pc_static" "$sample" >/dev/null
if ldd "$scratch/pc_static" | grep -q libtarvik; then
  echo "the static program uses the shared library" >&2
  exit 1
fi

# shellcheck disable=SC2046
"$cc" -o "$scratch/info_consumer" "$src/consumer/consumer.c" $("$pkgconfig" --cflags --libs tarvik)
for photo in "$sample" "$@"; do
  line=$(LD_LIBRARY_PATH=$libdir "$scratch/info_consumer" "$photo" "$scratch/photo.tvk") ||
    { echo "the C consumer fails on $photo: $line" >&2; exit 1; }
  if command -v identify >/dev/null; then
    size=$(identify -format '%wx%h' "$photo")
    [[ $line == "$size "* ]] || { echo "$photo is $size, the C consumer says: $line" >&2; exit 1; }
  fi
done
"$cmake" -S "$src/consumer" -B "$scratch/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$scratch/cm" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cm/consumer_shared" "$sample"
"$scratch/cm/consumer_static" "$sample"
echo "installed library: pkg-config and CMake consumers restore the sample"
