#!/usr/bin/env bash
# zsh_completion_test.sh COMPLETION_DIR
# The zsh completion as a user meets it: an interactive zsh on a
# pseudo-terminal (zsh/zpty) with the completion on its fpath. "tarvik my<Tab>"
# completes the whole name "my photo.JPE"; "tarvik <Tab><Tab>" lists the JPEG
# and TVK files and the folders, not the other files.
set -euo pipefail
dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$scratch/photos/sub folder"
touch "$scratch/photos/my photo.JPE" "$scratch/photos/a.jpg" "$scratch/photos/b.jpg.tvk" \
      "$scratch/photos/notes.txt" "$scratch/photos/noext"
cat >"$scratch/drive.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='>'; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D; cd $2"
sleep 1
zpty -r -t z junk
read_all() { out=""; sleep 1; while zpty -r -t z chunk; do out+=$chunk; done; print -r -- "$out" }
zpty -n -w z $'tarvik my\t'
read_all >"$3/one.txt"
zpty -n -w z $'\C-u'
zpty -n -w z $'tarvik \t\t'
read_all >"$3/list.txt"
zpty -d z
ZSH
timeout 60 zsh -f "$scratch/drive.zsh" "$dir" "$scratch/photos" "$scratch" || fail "zsh did not run"
grep -qF 'tarvik my\ photo.JPE' "$scratch/one.txt" || fail "my<Tab> did not complete the whole name: $(cat -v "$scratch/one.txt")"
list=$(tr -d '\r' <"$scratch/list.txt")
for want in 'a.jpg' 'b.jpg.tvk' 'my\ photo.JPE' 'sub\ folder/'; do
  grep -qF -- "$want" <<<"$list" || fail "the list lacks $want: $(cat -v <<<"$list")"
done
for other in notes.txt noext; do
  ! grep -qF -- "$other" <<<"$list" || fail "the list offers $other"
done
echo "zsh completion: ok"
