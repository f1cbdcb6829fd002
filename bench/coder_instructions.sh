#!/usr/bin/env bash
# Instructions per coder operation (coded interval) of the model coder,
# compressing and restoring one file under valgrind's cachegrind: the
# instructions of the body's coefficient coding, its models and the
# arithmetic coder (bench/coder_ir.py), over the operations a counting build
# reports. The machine needs no hardware counters for this.
#   bench/coder_instructions.sh FILE [BUILD]   (BUILD: a configured tree with the benchmarks, default build)
set -euo pipefail
file=$(realpath "$1")
build=$(realpath "${2:-build}")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The operation count, from a build that counts them (same sources, same options).
count_build=$scratch/count
cmake -S "$here/.." -B "$count_build" -DTARVIK_CODEC_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-DTARVIK_COUNT_CODER_OPERATIONS >/dev/null
cmake --build "$count_build" -j4 --target bench_coder >/dev/null
ops=$("$count_build/bench/bench_coder" "$file" compress | awk '/compress_operations/ {print $2}')
cmake --build "$build" -j4 --target bench_coder >/dev/null
for env in "" "TARVIK_BASELINE=1"; do
  env $env valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$scratch/c.out" \
    "$build/bench/bench_coder" "$file" compress >/dev/null 2>&1
  env $env valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$scratch/b.out" \
    "$build/bench/bench_coder" "$file" both >/dev/null 2>&1
  c=$(python3 "$here/coder_ir.py" "$scratch/c.out")
  b=$(python3 "$here/coder_ir.py" "$scratch/b.out")
  python3 -c "import sys; o,c,b=map(int,sys.argv[1:4]); print('%-18s %d operations: compress %.1f, restore %.1f instructions per operation' % (sys.argv[4], o, c/o, (b-c)/o))" \
    "$ops" "$c" "$b" "${env:-default code}"
done
