#!/usr/bin/env bash
# tarvikfs: the first and the cached read of a 5 MB photo through the
# mount (against reading the JPEG file itself), its copy into a writable
# mount (compressed, checked and stored at the close), and `ls -l` of a folder of
# 10,000 tagged files (hard links of one small file) and of 1,000 plain
# ones (which are restored once each for their size). A benchmark, not a
# test: nothing is asserted. Needs /dev/fuse.
#   bench/bench_fs.sh [BUILD] [COUNT]      (default build/, 10000)
set -euo pipefail
build=${1:-build}
count=${2:-10000}
fs=$build/fs/tarvikfs
make_tvk=$build/tests/fs/fs_make_tvk
corpus=${TARVIK_CORPUS:-$(dirname "$0")/../../shared/corpus}
im=$(command -v magick || command -v convert)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvikfs-bench.XXXXXX")
pid=""
cleanup() {
    if mountpoint -q "$scratch/mnt" 2>/dev/null; then fusermount3 -u "$scratch/mnt" || fusermount3 -u -z "$scratch/mnt"; fi
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f ms", (b - a) * 1000 }'; }
mount_it() {  # ARCHIVE [OPTIONS...]
    local a=$1
    shift
    mkdir -p "$scratch/mnt"
    "$fs" -f -v "$@" "$a" "$scratch/mnt" 2>"$scratch/log" &
    pid=$!
    until mountpoint -q "$scratch/mnt"; do sleep 0.02; done
}
unmount_it() {
    fusermount3 -u "$scratch/mnt"
    wait "$pid"
    pid=""
}

# A camera-like photo of about 5 MB (12 MP, 4:2:0, quality 93).
photo=$scratch/photo.jpg
"$im" "$corpus/camera/mei_samsung_galaxy_s7_edge.jpg" -resize '4032x3024!' -attenuate 0.5 +noise Gaussian \
    -quality 93 -sampling-factor 2x2 "$photo"
mkdir -p "$scratch/a"
"$make_tvk" --record "$photo" "$scratch/a/photo.jpg.tvk"
echo "photo: $(stat -c %s "$photo") bytes, TVK file $(stat -c %s "$scratch/a/photo.jpg.tvk") bytes"
cat "$photo" "$scratch/a/photo.jpg.tvk" >/dev/null   # both in the page cache
t0=$(now); cat "$photo" >/dev/null; t1=$(now)
echo "read of the JPEG file itself:         $(ms "$t0" "$t1")"
for round in 1 2 3; do
    mount_it "$scratch/a"
    t0=$(now); cat "$scratch/mnt/photo.jpg" >/dev/null; t1=$(now)
    cat "$scratch/mnt/photo.jpg" >/dev/null; t2=$(now)
    cmp -s "$scratch/mnt/photo.jpg" "$photo" || echo "DIFFERENT BYTES"
    echo "round $round: first read (restoring) $(ms "$t0" "$t1"), cached read $(ms "$t1" "$t2")"
    unmount_it
done

# Writing it through a writable mount: the close compresses, checks and
# stores the TVK file.
mkdir -p "$scratch/w"
for round in 1 2 3; do
    mount_it "$scratch/w" --writable
    t0=$(now); cp "$photo" "$scratch/mnt/IMG_$round.JPG"; t1=$(now)
    echo "round $round: cp into --writable (stored as $(stat -c %s "$scratch/w/IMG_$round.JPG.tvk") bytes) $(ms "$t0" "$t1")"
    unmount_it
done

# Folders of many small files: hard links of one tagged and of one plain file.
small=$corpus/camera/et_canon_8x8.jpg
mkdir -p "$scratch/tagged" "$scratch/plain"
"$make_tvk" --record "$small" "$scratch/one.tvk"
"$make_tvk" "$small" "$scratch/plain.tvk"
for i in $(seq -w 1 "$count"); do ln "$scratch/one.tvk" "$scratch/tagged/IMG_$i.JPG.tvk"; done
plain_count=$((count / 10))
for i in $(seq -w 1 "$plain_count"); do cp "$scratch/plain.tvk" "$scratch/plain/IMG_$i.tvk"; done
for kind in tagged plain; do
    mount_it "$scratch/$kind"
    n=$(ls "$scratch/$kind" | wc -l)
    t0=$(now); ls -l "$scratch/mnt" >/dev/null; t1=$(now); ls -l "$scratch/mnt" >/dev/null; t2=$(now)
    r=$(grep -c '^tarvikfs: restoring:' "$scratch/log" || true)
    echo "ls -l of $n $kind files: first $(ms "$t0" "$t1"), again $(ms "$t1" "$t2"); restorings: $r"
    unmount_it
done
t0=$(now); ls -l "$scratch/tagged" >/dev/null; t1=$(now)
echo "ls -l of the archive folder itself:   $(ms "$t0" "$t1")"
