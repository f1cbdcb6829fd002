#!/usr/bin/env bash
# Tarvik against the other lossless JPEG recompressors, each as a process
# reading and writing files, one thread each, pinned to one core:
#   tarvik -j 1                   and back
#   jpegtran -arithmetic          and back with -optimize (Huffman tables made
#                                 for the image, as the others restore them)
#   cjxl --lossless_jpeg=1        and djxl to .jpg (one thread each)
#   brunsli (cbrunsli/dbrunsli)   built once from the peer's published sources
# Each file and direction takes the best of N runs. Every restored file is
# compared with the input byte for byte (jpegtran, which does not keep the
# input's Huffman coding, by its decoded pixels); a difference fails the run.
# Then one file on several threads (the largest: compress on four, restore on
# two, against one, pinned to as many cores) and the time of one call on a
# tiny JPEG.
#
#   bench/compare_tools.sh [options] FILE|FOLDER...
#     -n N            runs per file and direction, best kept (3)
#     --cores LIST    cores to pin to, at least four (taskset list, "2-5");
#                     the first runs the one-thread table
#     --tarvik PATH   the tool to time (build-rel/cli/tarvik, else build/cli/tarvik)
#     --brunsli DIR   where cbrunsli and dbrunsli are, built there when missing
#                     (~/.cache/tarvik/brunsli)
#     --peers DIR     brunsli's sources with build.sh (../shared/peers/brunsli)
#     --min-bytes N   only files of at least N bytes (0)
#     --tiny FILE     the tiny JPEG (made with cjpeg: 8x8 pixels, no metadata)
#     --tsv FILE      keeps every file's figures as tab-separated rows
# A folder with a MANIFEST.tsv (the corpus) gives the files it expects to be
# accepted; any other folder its *.jpg and *.jpeg files.
#
# The corpus photos above 1 MB:
#   bench/compare_tools.sh --cores 8-11 --min-bytes 1000000 /work/shared/corpus
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
n=3
cores=
tarvik=
brunsli=${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/brunsli
peers=$repo/../shared/peers/brunsli
min_bytes=0
tiny=
tsv=
inputs=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) n=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --tarvik) tarvik=$2; shift 2 ;;
    --brunsli) brunsli=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --min-bytes) min_bytes=$2; shift 2 ;;
    --tiny) tiny=$2; shift 2 ;;
    --tsv) tsv=$2; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    -*) echo "compare_tools.sh: unknown option $1" >&2; exit 2 ;;
    *) inputs+=("$1"); shift ;;
  esac
done
[ ${#inputs[@]} -gt 0 ] || { echo "usage: bench/compare_tools.sh [options] FILE|FOLDER... (-h)" >&2; exit 2; }
if [ -z "$tarvik" ]; then
  for t in "$repo/build-rel/cli/tarvik" "$repo/build/cli/tarvik"; do [ -x "$t" ] && { tarvik=$t; break; }; done
fi
[ -x "${tarvik:-}" ] || { echo "compare_tools.sh: no tarvik tool (--tarvik PATH)" >&2; exit 2; }
for t in jpegtran djpeg cjpeg cjxl djxl taskset; do
  command -v "$t" >/dev/null || { echo "compare_tools.sh: $t is missing" >&2; exit 2; }
done
if [ ! -x "$brunsli/cbrunsli" ] || [ ! -x "$brunsli/dbrunsli" ]; then
  echo "building brunsli into $brunsli" >&2
  bash "$peers/build.sh" "$brunsli" >&2
fi

# The cores: a taskset list expanded; the first alone, the first two, four.
expand() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
if [ -z "$cores" ]; then cores=0-$(( $(nproc) < 4 ? $(nproc) - 1 : 3 )); fi
read -ra core_list <<<"$(expand "$cores")"
one=${core_list[0]}
two=${core_list[0]},${core_list[1]:-${core_list[0]}}
four=$(IFS=,; echo "${core_list[*]:0:4}")

files=()
for p in "${inputs[@]}"; do
  if [ -d "$p" ] && [ -f "$p/MANIFEST.tsv" ]; then
    while IFS= read -r f; do files+=("$p/$f"); done < <(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; ++i) col[$i] = i; next }
      $col["expected"] == "accept" { print $col["file"] }' "$p/MANIFEST.tsv")
  elif [ -d "$p" ]; then
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$p" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0 | sort -z)
  else
    files+=("$p")
  fi
done
chosen=()
for f in "${files[@]}"; do [ "$(stat -c %s "$f")" -ge "$min_bytes" ] && chosen+=("$f"); done
[ ${#chosen[@]} -gt 0 ] || { echo "compare_tools.sh: no file of at least $min_bytes bytes" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rows=$scratch/rows.tsv
: >"$rows"
bad=0

# Microseconds of the best of n runs of a command on the given cores, or
# "fail"; the output file is removed before each run.
best() {
  local on=$1 out=$2 b= s e t r
  shift 2
  for ((r = 0; r < n; ++r)); do
    rm -f "$out"
    s=$EPOCHREALTIME
    taskset -c "$on" "$@" >/dev/null 2>"$scratch/err" || { echo fail; return; }
    e=$EPOCHREALTIME
    t=$(( 10#${e/./} - 10#${s/./} ))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  [ -s "$out" ] || { echo fail; return; }
  echo "$b"
}

# tool, compress command, restore command (IN OUT BACK stand for the paths)
time_tool() {
  local tool=$1 f=$2 ext=$3 ctime dtime status=ok out=$scratch/out.$3 back=$scratch/back.jpg
  shift 3
  local -a ccmd dcmd
  local half=0 a
  for a in "$@"; do
    if [ "$a" = "|" ]; then half=1; continue; fi
    a=${a//IN/$f}; a=${a//OUT/$out}; a=${a//BACK/$back}
    if [ $half = 0 ]; then ccmd+=("$a"); else dcmd+=("$a"); fi
  done
  ctime=$(best "$one" "$out" "${ccmd[@]}")
  if [ "$ctime" = fail ]; then
    printf '%s\t%s\t%s\t0\t0\t0\trefused\n' "$tool" "$f" "$(stat -c %s "$f")" >>"$rows"
    return
  fi
  local outsize
  outsize=$(stat -c %s "$out")
  dtime=$(best "$one" "$back" "${dcmd[@]}")
  if [ "$dtime" = fail ]; then
    status=restore-failed
  elif [ "$tool" = jpegtran ]; then
    djpeg -pnm "$f" >"$scratch/a.pnm" && djpeg -pnm "$back" >"$scratch/b.pnm"
    cmp -s "$scratch/a.pnm" "$scratch/b.pnm" || status=pixels-differ
  else
    cmp -s "$f" "$back" || status=bytes-differ
  fi
  if [ "$status" != ok ]; then
    echo "$tool: $f: $status" >&2
    bad=1
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$f" "$(stat -c %s "$f")" "$outsize" "$ctime" "${dtime/fail/0}" "$status" >>"$rows"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "tarvik: $tarvik"
echo "cores: one thread on $one, two on $two, four on $four; best of $n; load average $(load)"
bytes=0
for f in "${chosen[@]}"; do bytes=$((bytes + $(stat -c %s "$f"))); done
echo "files: ${#chosen[@]} ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB)"
for f in "${chosen[@]}"; do
  time_tool tarvik "$f" tvk "$tarvik" -q -f -j 1 IN -o OUT "|" "$tarvik" -q -f -j 1 OUT -o BACK
  time_tool brunsli "$f" br "$brunsli/cbrunsli" IN OUT "|" "$brunsli/dbrunsli" OUT BACK
  time_tool jpegtran "$f" jpg jpegtran -arithmetic -copy all -outfile OUT IN "|" jpegtran -optimize -copy all -outfile BACK OUT
  time_tool cjxl/djxl "$f" jxl cjxl --num_threads=0 --lossless_jpeg=1 IN OUT "|" djxl --num_threads=1 OUT BACK
done
[ -n "$tsv" ] && { printf 'tool\tfile\tbytes\tout_bytes\tcompress_us\trestore_us\tstatus\n'; cat "$rows"; } >"$tsv"

echo
awk -F'\t' '
  $7 == "ok" { taken[$1] += 1; bytes[$1] += $3; out[$1] += $4; c[$1] += $5; d[$1] += $6
               ct[$1, $2] = $5; dt[$1, $2] = $6; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
  $7 != "ok" { failed[$1] += 1 }
  END {
    printf "| tool | files | compress MB/s | restore MB/s | size | compress time / brunsli | restore time / brunsli |\n"
    printf "| --- | --- | --- | --- | --- | --- | --- |\n"
    for (i = 1; i <= k; ++i) {
      t = order[i]; bc = 0; bd = 0; tc = 0; td = 0
      for (key in ct) {
        split(key, p, SUBSEP)
        if (p[1] == t && (("brunsli", p[2]) in ct)) { tc += ct[key]; td += dt[key]; bc += ct["brunsli", p[2]]; bd += dt["brunsli", p[2]] }
      }
      files = taken[t] (failed[t] ? " (" failed[t] " not)" : "")
      printf "| %s | %s | %.2f | %.2f | %.1f %% | %s | %s |\n", t, files, bytes[t] / c[t], bytes[t] / d[t],
             100 * out[t] / bytes[t], bc ? sprintf("%.3fx", tc / bc) : "-", bd ? sprintf("%.3fx", td / bd) : "-"
    }
  }' "$rows"

# One file on several threads: the largest, against one thread on the same cores.
big=$(for f in "${chosen[@]}"; do echo "$(stat -c %s "$f") $f"; done | sort -n | tail -1 | cut -d' ' -f2-)
c1=$(best "$four" "$scratch/t1.tvk" "$tarvik" -q -f -j 1 "$big" -o "$scratch/t1.tvk")
c4=$(best "$four" "$scratch/t4.tvk" "$tarvik" -q -f -j 4 "$big" -o "$scratch/t4.tvk")
cmp -s "$scratch/t1.tvk" "$scratch/t4.tvk" || { echo "tarvik: $big: -j 4 gives other bytes than -j 1" >&2; bad=1; }
d1=$(best "$two" "$scratch/b1.jpg" "$tarvik" -q -f -j 1 "$scratch/t1.tvk" -o "$scratch/b1.jpg")
d2=$(best "$two" "$scratch/b2.jpg" "$tarvik" -q -f -j 2 "$scratch/t1.tvk" -o "$scratch/b2.jpg")
cmp -s "$big" "$scratch/b2.jpg" || { echo "tarvik: $big: restored on two threads differs" >&2; bad=1; }
echo
echo "one file on several threads ($(basename "$big"), $(stat -c %s "$big") bytes):"
awk -v a="$c1" -v b="$c4" 'BEGIN { printf "  compress on four threads: %.3f s -> %.3f s (%.2fx)\n", a / 1e6, b / 1e6, a / b }'
awk -v a="$d1" -v b="$d2" 'BEGIN { printf "  restore on two threads:   %.3f s -> %.3f s (%.2fx)\n", a / 1e6, b / 1e6, a / b }'

# One call on a tiny JPEG: each command 50 times from this shell, pinned.
if [ -z "$tiny" ]; then
  tiny=$scratch/tiny.jpg
  { printf 'P6\n8 8\n255\n'; head -c 192 /dev/zero | tr '\0' '\200'; } | cjpeg -quality 90 >"$tiny"
fi
calls() {  # label, command...: the median and the best of 50 calls
  local label=$1 s e r
  shift
  local -a ts=()
  for ((r = 0; r < 50; ++r)); do
    s=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "  $label: failed"; return; }
    e=$EPOCHREALTIME
    ts+=($(( 10#${e/./} - 10#${s/./} )))
  done
  printf '%s\n' "${ts[@]}" | sort -n | awk -v l="$label" '{ t[NR] = $1 } END { printf "  %-22s %.2f ms (best %.2f ms)\n", l, t[int((NR + 1) / 2)] / 1e3, t[1] / 1e3 }'
}
"$tarvik" -q -f "$tiny" -o "$scratch/tiny.tvk"
"$brunsli/cbrunsli" "$tiny" "$scratch/tiny.br" >/dev/null 2>&1 || true
jpegtran -arithmetic -outfile "$scratch/tiny.ari" "$tiny"
echo
echo "one call on a tiny JPEG ($(stat -c %s "$tiny") bytes), median of 50 calls on core $one:"
(
  taskset -cp "$one" $BASHPID >/dev/null
  calls "start-up (/bin/true)" /bin/true
  calls "tarvik compress" "$tarvik" -q -f "$tiny" -o "$scratch/c.tvk"
  calls "tarvik restore" "$tarvik" -q -f "$scratch/tiny.tvk" -o "$scratch/c.jpg"
  calls "jpegtran -arithmetic" jpegtran -arithmetic -outfile "$scratch/c.ari" "$tiny"
  calls "jpegtran back" jpegtran -optimize -outfile "$scratch/c2.jpg" "$scratch/tiny.ari"
  [ -s "$scratch/tiny.br" ] && calls "cbrunsli" "$brunsli/cbrunsli" "$tiny" "$scratch/c.br"
  [ -s "$scratch/tiny.br" ] && calls "dbrunsli" "$brunsli/dbrunsli" "$scratch/tiny.br" "$scratch/c3.jpg"
)
echo "load average $(load)"
exit $bad
