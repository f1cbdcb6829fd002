#!/usr/bin/env bash
# The Windows programs under Wine, in a throw-away Wine prefix:
#   - the codec tests and the shell server's COM objects in process;
#   - the corpus compressed with tarvik.exe (plain and -m) into the same TVK
#     bytes as the Linux tool's, and restored byte for byte; a file named with
#     letters outside the ANSI code page converted by name;
#   - wxTarvik.exe -regserver / -unregserver writing and removing the class
#     key (wine reg query);
#   - a COM client that starts wxTarvik.exe through CoCreateInstance, hands it
#     files with commands 1 and 5 and a drop, and sees the outputs appear and
#     the window close itself (a screenshot of the window is saved);
#   - the installer, silently: programs, Start-menu entry, registration, the
#     installed tarvik.exe started; then the uninstaller removing all of it.
#   run.sh BUILD_WINDOWS_DIR
# Needs a display (run under xvfb-run -a). LINUX_TARVIK names the Linux tool
# to compare with (default build/cli/tarvik); TARVIK_CORPUS the corpus.
# Prints one line per check and "N passed, N failed" at the end.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bw=$(cd "$1" && pwd)
linux_tarvik=${LINUX_TARVIK:-$root/build/cli/tarvik}
corpus=${TARVIK_CORPUS:-$root/../shared/corpus}
shots=${TARVIK_WINDOWS_SHOTS:-$bw/screenshots}
[ -n "${DISPLAY:-}" ] || { echo "run.sh: no DISPLAY (run under xvfb-run -a)" >&2; exit 2; }

tmp=$(mktemp -d /tmp/tarvik-wine.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what [${SECONDS}s]"; passed=$((passed + 1)); else echo "FAIL: $what [${SECONDS}s]"; failed=$((failed + 1)); fi
}
win() { printf 'Z:%s' "${1//\//\\}"; }  # Wine's drive Z: is the root folder
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$shots"

# --- The programs as files: static, with their resources ---------------------------------------
only_system_dlls() {  # only_system_dlls EXE: imports nothing a Windows system lacks
  local extra
  extra=$(x86_64-w64-mingw32-objdump -p "$1" | sed -nE 's/^\s*DLL Name: (.*)$/\1/p' | tr 'A-Z' 'a-z' |
          grep -vxE '(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|ole32|oleacc|oleaut32|shell32|shlwapi|user32|uxtheme|version|rpcrt4|ws2_32)\.dll|winspool\.drv')
  [ -z "$extra" ] || { echo "  $1 needs: $extra"; return 1; }
}
has_version() {  # has_version EXE DESCRIPTION: the version resource's description, UTF-16
  python3 -c 'import sys; sys.exit(0 if sys.argv[2].encode("utf-16-le") in open(sys.argv[1], "rb").read() else 1)' "$1" "$2"
}
for exe in app/wxTarvik.exe cli/tarvik.exe; do
  check "$(basename "$exe") needs no DLL beside it" only_system_dlls "$bw/$exe"
done
check "version resources" eval 'has_version "$bw/app/wxTarvik.exe" "wxTarvik - lossless JPEG recompression" &&
  has_version "$bw/cli/tarvik.exe" "tarvik - lossless JPEG recompression from the command line"'
timeout 120 wineboot -i >/dev/null 2>&1
check "a fresh Wine prefix" test -d "$WINEPREFIX/drive_c/windows"

# --- The codec tests ---------------------------------------------------------------------
# A suite has passed when the program says so and exits 0: "PASSED" alone
# is also printed above the list of the failed tests.
suite_passed() {  # suite_passed LOG STATUS
  [ "$2" -eq 0 ] && grep -q "PASSED" "$1" && ! grep -q "FAILED" "$1"
}
codec_status=0
timeout 600 wine "$bw/tests/codec/codec_tests.exe" --gtest_brief=1 >"$tmp/codec.log" 2>&1 || codec_status=$?
check "codec tests under Wine ($(grep -oE '[0-9]+ tests? from' "$tmp/codec.log" | head -1 | cut -d' ' -f1) tests)" \
  suite_passed "$tmp/codec.log" "$codec_status"
grep -E "FAILED|Failure" "$tmp/codec.log" | head -20

com_status=0
timeout 300 wine "$bw/tests/windows/com_object_tests.exe" --gtest_brief=1 >"$tmp/com.log" 2>&1 || com_status=$?
check "COM objects in process on Wine's COM" suite_passed "$tmp/com.log" "$com_status"
grep -E "FAILED|Failure" "$tmp/com.log" | head -20

# --- The corpus with tarvik.exe and with the Linux tool ----------------------------------------
same_trees() {  # same_trees A B: the same files with the same bytes
  diff -r "$1" "$2" >"$tmp/diff.log" 2>&1 || { head -20 "$tmp/diff.log"; return 1; }
}
if [ -d "$corpus" ] && [ -x "$linux_tarvik" ]; then
  for mode in plain m; do
    # The plain format: the golden table records it.
    flags=(-q -f --no-check)
    [ "$mode" = m ] && flags+=(-m)
    for side in win linux; do
      mkdir -p "$tmp/$side-$mode/corpus"
      for d in "$corpus"/*/; do
        [ "$(basename "$d")" = reject ] || cp -r "$d" "$tmp/$side-$mode/corpus/"
      done
      chmod -R u+w "$tmp/$side-$mode"
    done
    timeout 900 wine "$bw/cli/tarvik.exe" "${flags[@]}" "$(win "$tmp/win-$mode/corpus")" >/dev/null 2>&1
    timeout 900 "$linux_tarvik" "${flags[@]}" "$tmp/linux-$mode/corpus" >/dev/null 2>&1
    count=$(find "$tmp/win-$mode/corpus_compressed" -name '*.tvk' 2>/dev/null | wc -l)
    check "corpus ($mode): $count TVK files from tarvik.exe, byte for byte those of the Linux tool" \
      eval '[ "$count" -gt 0 ] && same_trees "$tmp/win-$mode/corpus_compressed" "$tmp/linux-$mode/corpus_compressed"'
  done
  golden_hashes() {  # every corpus file's TVK bytes as the golden table records them
    local input file mode size sha refusal out n=0
    while IFS=$'\t' read -r input mode size sha refusal file; do
      case $input in '#'*|'') continue ;; esac
      out=$tmp/win-${mode#-}/corpus_compressed/$file.tvk
      if [ "$sha" = REFUSED ] || [ "$refusal" != - ]; then
        [ ! -e "$out" ] || { echo "  $file ($mode): an output for a refused file"; return 1; }
        continue
      fi
      [ "$(sha256sum <"$out" 2>/dev/null | cut -d' ' -f1)" = "$sha" ] || { echo "  $file ($mode): not the recorded bytes"; return 1; }
      n=$((n + 1))
    done <"$root/tests/golden/corpus.tsv"
    [ "$n" -gt 0 ]
  }
  if [ -f "$root/tests/golden/corpus.tsv" ] && [ "$corpus" -ef "$root/../shared/corpus" ]; then
    check "corpus: tarvik.exe's TVK bytes are those of the golden table" golden_hashes
  fi
  timeout 900 wine "$bw/cli/tarvik.exe" -q -f --decompress "$(win "$tmp/win-plain/corpus_compressed")" >/dev/null 2>&1
  restored_all() {
    local n=0 f rel orig
    while IFS= read -r f; do
      rel=${f#"$tmp/win-plain/corpus_compressed_uncompressed/"}
      # Plain files restore by the plain rule: a name without a JPEG suffix
      # gained ".jpg".
      orig=$tmp/win-plain/corpus/$rel
      [ -e "$orig" ] || orig=${orig%.jpg}
      cmp -s "$f" "$orig" || { echo "differs: $rel"; return 1; }
      n=$((n + 1))
    done < <(find "$tmp/win-plain/corpus_compressed_uncompressed" -type f)
    [ "$n" -eq "$count" ]
  }
  check "corpus restored by tarvik.exe byte for byte" restored_all
else
  echo "FAIL: no corpus at $corpus or no Linux tool at $linux_tarvik"
  failed=$((failed + 1))
fi

# --- Inputs for the window: small photos, one named outside the ANSI code page ------------------
mkdir -p "$tmp/in" "$tmp/out" "$tmp/linux"
python3 - "$tmp/src.ppm" <<'PY'
import sys
w, h = 96, 64
px = bytearray()
for y in range(h):
    for x in range(w):
        px += bytes(((x * 255 // w) % 256, (y * 255 // h) % 256, (x * y) % 256))
open(sys.argv[1], "wb").write(b"P6 %d %d 255\n" % (w, h) + bytes(px))
PY
cjpeg -quality 85 -outfile "$tmp/in/a b.jpg" "$tmp/src.ppm"
cjpeg -progressive -outfile "$tmp/in/写真.jpg" "$tmp/src.ppm"
cjpeg -optimize -outfile "$tmp/in/drop ø.jpg" "$tmp/src.ppm"
# The window writes the plain format.
for f in "a b" "写真" "drop ø"; do "$linux_tarvik" -q -f --no-check "$tmp/in/$f.jpg" -o "$tmp/linux/$f.tvk"; done

(cd "$tmp/in" && timeout 60 wine "$bw/cli/tarvik.exe" -q -f --no-check "写真.jpg" -o "写真 out.tvk" >/dev/null 2>&1)
check "tarvik.exe converts a file named 写真.jpg, the same bytes as on Linux" \
  cmp -s "$tmp/in/写真 out.tvk" "$tmp/linux/写真.tvk"
rm -f "$tmp/in/写真 out.tvk"

# --- Registration --------------------------------------------------------------------------------
key='HKEY_CLASSES_ROOT\CLSID\{6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}\LocalServer32'
program=$(win "$bw/app/wxTarvik.exe")
timeout 60 wine "$bw/app/wxTarvik.exe" -regserver >/dev/null 2>&1
timeout 60 wine reg query "$key" >"$tmp/reg.log" 2>&1
check "-regserver writes LocalServer32 with the program's path" grep -qiF "\"$program\"" "$tmp/reg.log"
timeout 60 wine "$bw/app/wxTarvik.exe" -unregserver >/dev/null 2>&1
check "-unregserver removes the class key" \
  eval '! timeout 60 wine reg query "${key%\\LocalServer32}" >/dev/null 2>&1'

# --- The COM local server ---------------------------------------------------------------------------
timeout 60 wine "$bw/app/wxTarvik.exe" -regserver >/dev/null 2>&1
timeout 240 wine "$bw/tests/windows/com_client.exe" "$(win "$tmp/out")" "$(win "$tmp/shown")" "$(win "$tmp/go")" \
  "$(win "$tmp/in/a b.jpg")" "$(win "$tmp/in/写真.jpg")" "$(win "$tmp/in/drop ø.jpg")" >"$tmp/client.log" 2>&1 &
client=$!
if wait_for 90 test -e "$tmp/shown"; then
  sleep 1
  import -window root "$shots/wxtarvik-wine.png" 2>/dev/null
fi
touch "$tmp/go"
wait "$client"
client_status=$?
sed 's/^/  client: /' "$tmp/client.log"
check "COM client: CoCreateInstance, Exec 1, 2 and 5, Drop, outputs, window closed" test "$client_status" -eq 0
check "a screenshot of the window" test -s "$shots/wxtarvik-wine.png"
# Wine shows a program's command line with its Windows path: this build's
# server, and no other program of that name.
server_gone() {
  local f first
  for f in /proc/[0-9]*/cmdline; do
    IFS= read -r -d '' first <"$f" 2>/dev/null || continue
    case $first in "$program" | "$program "*) return 1 ;; esac
  done
  return 0
}
check "the server process ends once its client has let go" wait_for 30 server_gone
same_outputs() {
  local f
  for f in "a b" "写真" "drop ø"; do cmp -s "$tmp/out/compressed/$f.tvk" "$tmp/linux/$f.tvk" || return 1; done
}
check "the window's outputs are the Linux tool's bytes" same_outputs
timeout 60 wine "$bw/app/wxTarvik.exe" -unregserver >/dev/null 2>&1

# --- The installer ------------------------------------------------------------------------------------
installed="$WINEPREFIX/drive_c/Program Files/Tarvik"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarvik/wxTarvik.lnk"
uninstall_key='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik'
setup=$(ls "$bw"/wxTarvik-*-setup.exe 2>/dev/null | head -1)
if [ -n "$setup" ]; then
  # The installer and the uninstaller are windowed programs: Wine may hand
  # back before they end, so the prefix's processes are waited for (bounded).
  timeout 120 wine "$setup" /S >/dev/null 2>&1
  timeout 120 wineserver -w
  check "the installer puts both programs into Program Files\Tarvik" \
    test -f "$installed/wxTarvik.exe" -a -f "$installed/tarvik.exe" -a -f "$installed/uninstall.exe"
  check "the installer adds a Start-menu entry" test -f "$menu"
  timeout 60 wine reg query "$key" >"$tmp/reg.log" 2>&1
  check "the installer registers the shell server" grep -qF '"C:\Program Files\Tarvik\wxTarvik.exe"' "$tmp/reg.log"
  timeout 60 wine "C:\Program Files\Tarvik\tarvik.exe" --version >"$tmp/version.log" 2>&1
  check "the installed tarvik.exe starts ($(tr -d '\r' <"$tmp/version.log"))" grep -q "^Tarvik" "$tmp/version.log"
  # In place (_?=), so that the run ends when the uninstaller does.
  timeout 120 wine "C:\Program Files\Tarvik\uninstall.exe" /S "_?=C:\Program Files\Tarvik" >/dev/null 2>&1
  timeout 120 wineserver -w
  removed_all() {
    local left=0
    [ -e "$installed" ] && { echo "  left: $(ls "$installed")"; left=1; }
    [ -e "$menu" ] && { echo "  left: the menu entry"; left=1; }
    timeout 60 wine reg query "${key%\\LocalServer32}" >/dev/null 2>&1 && { echo "  left: the class key"; left=1; }
    timeout 60 wine reg query "$uninstall_key" >/dev/null 2>&1 && { echo "  left: the uninstall key"; left=1; }
    return $left
  }
  check "the uninstaller removes the programs, the menu entry and the registration" removed_all
else
  echo "FAIL: no installer in $bw"
  failed=$((failed + 1))
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
