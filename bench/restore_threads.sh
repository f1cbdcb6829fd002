#!/usr/bin/env bash
# One file restored on one, two and four threads, the runs interleaved round
# by round so that the machine's load falls on all alike, each pinned to the
# same cores: the best of N wall times and the ratios to one thread, with a
# byte check of every output against the one-thread output.
#   bench/restore_threads.sh TARVIK [-n N] [-c CORES] FILE...   (JPEG or TVK files)
set -euo pipefail
tool=$1
shift
n=7 cores=0-3
while [ $# -gt 0 ]; do
  case $1 in
    -n) n=$2; shift 2 ;;
    -c) cores=$2; shift 2 ;;
    *) break ;;
  esac
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
now() { date +%s.%N; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); cores $cores; best of $n"
printf '%-44s %8s %8s %8s %7s %7s\n' file "1 thr" "2 thr" "4 thr" "2/1" "4/1"
for f in "$@"; do
  tvk=$scratch/in.tvk
  if [ "$(head -c 2 "$f")" = JS ]; then cp "$f" "$tvk"; else "$tool" -q -f -j 1 "$f" -o "$tvk"; fi
  declare -A best=([1]=999999 [2]=999999 [4]=999999)
  for _ in $(seq "$n"); do
    for j in 1 2 4; do
      s=$(now); taskset -c "$cores" "$tool" -q -f -j "$j" -d "$tvk" -o "$scratch/out$j.jpg"; e=$(now)
      t=$(echo "$e - $s" | bc)
      best[$j]=$(echo "if ($t < ${best[$j]}) $t else ${best[$j]}" | bc)
    done
  done
  for j in 2 4; do cmp -s "$scratch/out1.jpg" "$scratch/out$j.jpg" || echo "BYTES DIFFER at -j $j: $f"; done
  printf '%-44s %8.3f %8.3f %8.3f %7.3f %7.3f\n' "$(basename "$f")" "${best[1]}" "${best[2]}" "${best[4]}" \
    "$(echo "scale=4; ${best[1]} / ${best[2]}" | bc)" "$(echo "scale=4; ${best[1]} / ${best[4]}" | bc)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
