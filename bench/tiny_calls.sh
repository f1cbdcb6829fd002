#!/usr/bin/env bash
# One call of the tool on a tiny JPEG, for one or more builds of it side by
# side: the median of N calls each (compress, restore, --version), pinned to
# one core, the builds interleaved round by round, with /bin/true and
# jpegtran beside; then the instructions of the whole process (callgrind,
# the dynamic loader included) and the shared libraries each build loads.
#
#   bench/tiny_calls.sh [--calls N] [--rounds R] [--core C] [--tiny FILE] TOOL...
#
# Times on a shared machine move with its load; the instruction counts are
# the steady measure.
set -euo pipefail

calls=100
rounds=3
core=
tiny=
while [ $# -gt 0 ]; do
  case $1 in
    --calls) calls=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --tiny) tiny=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--calls N] [--rounds R] [--core C] [--tiny FILE] TOOL..." >&2; exit 2; }
tools=("$@")
for t in "${tools[@]}"; do [ -x "$t" ] || { echo "$t: not a program" >&2; exit 2; }; done
[ -n "$core" ] || core=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -z "$tiny" ]; then
  tiny=$scratch/tiny.jpg
  { printf 'P6\n8 8\n255\n'; head -c 192 /dev/zero | tr '\0' '\200'; } | cjpeg -quality 90 >"$tiny"
fi
"${tools[0]}" -q -f "$tiny" -o "$scratch/tiny.tvk"

median() {  # label, command...: the median and the best of $calls calls
  local label=$1 s e r
  shift
  local -a ts=()
  for ((r = 0; r < calls; ++r)); do
    s=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || { echo "  $label: failed"; return; }
    e=$EPOCHREALTIME
    ts+=($(( 10#${e/./} - 10#${s/./} )))
  done
  printf '%s\n' "${ts[@]}" | sort -n |
    awk -v l="$label" '{ t[NR] = $1 } END { printf "  %-34s %.2f ms (best %.2f ms)\n", l, t[int((NR + 1) / 2)] / 1e3, t[1] / 1e3 }'
}

echo "one call on a tiny JPEG ($(stat -c %s "$tiny") bytes), median of $calls calls on core $core, $rounds rounds:"
(
  taskset -cp "$core" $BASHPID >/dev/null
  for ((round = 1; round <= rounds; ++round)); do
    echo " round $round (load $(cut -d' ' -f1 /proc/loadavg))"
    median "/bin/true" /bin/true
    median "jpegtran -arithmetic" jpegtran -arithmetic -outfile "$scratch/c.ari" "$tiny"
    for i in "${!tools[@]}"; do
      t=${tools[$i]}
      median "[$i] compress" "$t" -q -f "$tiny" -o "$scratch/c$i.tvk"
      median "[$i] restore" "$t" -q -f "$scratch/tiny.tvk" -o "$scratch/c$i.jpg"
      median "[$i] --version" "$t" --version
    done
  done
)

if command -v valgrind >/dev/null; then
  echo "instructions of the whole process (callgrind):"
  instr() {  # label, command...
    local label=$1
    shift
    local n
    n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
    printf '  %-34s %s\n' "$label" "$n"
  }
  for i in "${!tools[@]}"; do
    t=${tools[$i]}
    rm -f "$scratch/v$i.tvk" "$scratch/v$i.jpg"
    instr "[$i] compress" "$t" -q -f "$tiny" -o "$scratch/v$i.tvk"
    instr "[$i] restore" "$t" -q -f "$scratch/tiny.tvk" -o "$scratch/v$i.jpg"
    instr "[$i] --version" "$t" --version
  done
fi

echo "libraries loaded:"
for i in "${!tools[@]}"; do
  echo "  [$i] ${tools[$i]}: $(ldd "${tools[$i]}" | awk '$1 !~ /vdso/ { print $1 }' | tr '\n' ' ')"
done
