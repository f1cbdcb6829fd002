#!/usr/bin/env bash
# Two builds of the tool side by side on the same files, one thread each:
# the best of N runs per file and direction, the runs of the two interleaved
# so that the machine's load falls on both alike.
#   bench/compare_builds.sh OLD_TARVIK NEW_TARVIK [-n N] FILE...
set -euo pipefail
old=$1 new=$2
shift 2
n=3
if [ "${1:-}" = -n ]; then n=$2; shift 2; fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
now() { date +%s.%N; }
best() {  # tool, in, out: the best wall time of n runs
  local b=999999 s e t
  for _ in $(seq "$n"); do
    s=$(now); "$1" -q -f -j 1 "$2" -o "$3"; e=$(now)
    t=$(echo "$e - $s" | bc); b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  echo "$b"
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
tot=(0 0 0 0); bytes=0
for f in "$@"; do
  oc=$(best "$old" "$f" "$scratch/o.tvk"); nc=$(best "$new" "$f" "$scratch/n.tvk")
  cmp -s "$scratch/o.tvk" "$scratch/n.tvk" || echo "TVK BYTES DIFFER: $f"
  od=$(best "$old" "$scratch/o.tvk" "$scratch/o.jpg"); nd=$(best "$new" "$scratch/n.tvk" "$scratch/n.jpg")
  tot=($(echo "${tot[0]} + $oc" | bc) $(echo "${tot[1]} + $nc" | bc) $(echo "${tot[2]} + $od" | bc) $(echo "${tot[3]} + $nd" | bc))
  bytes=$((bytes + $(stat -c %s "$f")))
done
mb=$(echo "scale=3; $bytes / 1000000" | bc)
echo "files: $# ($mb MB)"
printf 'compress  old %.3f s  new %.3f s  new/old %.3f\n' "${tot[0]}" "${tot[1]}" "$(echo "scale=4; ${tot[1]} / ${tot[0]}" | bc)"
printf 'restore   old %.3f s  new %.3f s  new/old %.3f\n' "${tot[2]}" "${tot[3]}" "$(echo "scale=4; ${tot[3]} / ${tot[2]}" | bc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
