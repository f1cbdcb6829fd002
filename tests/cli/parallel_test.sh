#!/usr/bin/env bash
# parallel_test.sh TARVIK SAMPLE_JPEG
# The recipe for many hosts (doc/tool.md), run with ":" (this host) as the only
# login: GNU parallel hands slices of a file list to tarvik. A rerun redoes
# only what is missing, and the job log's exit codes name the failed slices.
# Then the Slurm array job's slicing of the list.
set -euo pipefail
tarvik=$1
sample=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$scratch"
mkdir -p photos/a photos/b
for i in 1 2 3; do cp "$sample" "photos/a/$i.jpg"; cp "$sample" "photos/b/$i.jpg"; done
printf '\xff\xd8\xff\x00broken' > photos/b/broken.jpg
find photos -name '*.jpg' | LC_ALL=C sort > list.txt

run() {
  parallel --will-cite --sshlogin : --joblog "$1" "${@:2}" -N 2 \
    "$tarvik" -q --skip-existing -j 1 {} :::: list.txt 2>"$scratch/err.txt"
}

status=0; run log1 || status=$?
[ "$status" -eq 1 ] || fail "first run: parallel's status $status, expected 1 (one failed slice)"
for i in 1 2 3; do
  [ -s "photos/a/$i.jpg.tvk" ] && [ -s "photos/b/$i.jpg.tvk" ] || fail "output of $i missing"
done
[ ! -e photos/b/broken.jpg.tvk ] || fail "the broken file left an output"
grep -q "photos/b/broken.jpg: " err.txt || fail "the broken file is not named: $(cat err.txt)"
failed=$(awk -F'\t' 'NR > 1 && $7 != 0 {print $9}' log1)
[[ $failed == *broken.jpg* ]] || fail "the job log does not name the failed slice: $failed"

# A rerun with one output gone and one replaced by a marker: only the gone one is redone.
rm photos/a/2.jpg.tvk
echo marker > photos/b/3.jpg.tvk
status=0; run log2 || status=$?
[ "$status" -eq 1 ] || fail "rerun: status $status"
[ -s photos/a/2.jpg.tvk ] || fail "the missing output was not redone"
[ "$(cat photos/b/3.jpg.tvk)" = marker ] || fail "an existing output was redone"

# Mended input: resuming the failed slices ends with success.
cp "$sample" photos/b/broken.jpg
status=0; run log2 --resume-failed || status=$?
[ "$status" -eq 0 ] || fail "resume: status $status: $(cat err.txt)"
cmp -s photos/b/broken.jpg.tvk photos/a/1.jpg.tvk || fail "the mended file did not convert"

# The Slurm array job of doc/tool.md, its tasks run here one after the other: every
# file is taken by exactly one task.
find photos -name '*.tvk' -delete
for i in 0 1 2; do
  SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_ID=$i bash -c '
    awk -v n="$SLURM_ARRAY_TASK_COUNT" -v i="$SLURM_ARRAY_TASK_ID" "NR % n == i" list.txt |
      "$0" -q --skip-existing --files-from -' "$tarvik" > "slice$i.txt" 2>&1 || fail "slice $i: $(cat slice$i.txt)"
done
[ "$(find photos -name '*.tvk' | wc -l)" -eq 7 ] || fail "the slices did not cover the list"
echo "parallel over a list, and array slices: ok"
