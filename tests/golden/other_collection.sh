#!/usr/bin/env bash
# The corpus's golden test over another collection: files that share a name
# with a row of the table but hold other bytes are no failure (they are
# round-tripped only), and a table file under another name is still
# compared by its bytes.
#   other_collection.sh GOLDEN_TESTS DEFAULT_CORPUS CASES   (TARVIK_CORPUS wins)
# Exit 77 (skipped) where the corpus lacks the table's first file.
set -euo pipefail
golden=$1 corpus=${TARVIK_CORPUS:-$2} cases=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/camera" "$scratch/renamed"
first=$(grep -v '^#' "$(dirname "$0")/corpus.tsv" | sed -n 1p | cut -f6)
other=$(find "$cases" -type f -name '*.jpg' | sort | sed -n 1p)
if [ ! -f "$corpus/$first" ]; then echo "skipped: $corpus has no $first"; exit 77; fi
cp "$other" "$scratch/$first"                       # a table name, other bytes
cp "$corpus/$first" "$scratch/renamed/photo.jpg"    # the table's bytes, another name
TARVIK_CORPUS=$scratch "$golden" --gtest_filter='Corpus/GoldenCorpus.*' --gtest_brief=1
