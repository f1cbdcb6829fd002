#!/usr/bin/env bash
# The Windows programs under Wine, in a throw-away Wine prefix:
#   - the codec tests and the shell server's COM objects in process;
#   - the window's tests (tests/gui) against the real main window, the
#     whole corpus compressed and restored from its lists;
#   - the corpus compressed with tarvik.exe (plain and -m) into the same TVK
#     bytes as the Linux tool's, and restored byte for byte; a file named with
#     letters outside the ANSI code page converted by name;
#   - wxTarvik.exe -regserver / -unregserver writing and removing the class
#     key (wine reg query);
#   - a COM client that starts wxTarvik.exe through CoCreateInstance, hands it
#     files with commands 1 and 5 and a drop, and sees the outputs appear and
#     the window close itself (a screenshot of the window is saved);
#   - the installer, silently: programs, Start-menu entry, registration, the
#     TVK file type, the Explorer verbs and the thumbnail handler in the
#     registry; the thumbnail handler asked for pictures as Explorer asks,
#     compared with djpeg's; both verbs' drops on the installed server; the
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

# --- The window's tests -------------------------------------------------------------------
# The same test programs as on Linux, built for Windows: the real main window
# with its layout, lists and runs, "Add files..." through the system's own
# dialog, and the corpus compressed and restored from the lists. The remote
# commands' tests stay on Linux (their folders are POSIX paths and links);
# under Wine the COM client below drives those commands in the real program.
# So does the status bar's test: under Wine, with a worker on every
# processor, the window's thread gets its turns too seldom for the test to
# see the run's middle.
gui_status=0
timeout 900 wine "$bw/tests/gui/gui_tests.exe" --gtest_brief=1 \
  --gtest_filter='-RemoteTest.*:RunTest.StatusBarFollowsTheRunAndAnAbortSaysHowFarItGot' \
  >"$tmp/gui.log" 2>&1 || gui_status=$?
check "window tests under Wine ($(grep -oE '[0-9]+ tests? from' "$tmp/gui.log" | head -1 | cut -d' ' -f1) tests)" \
  suite_passed "$tmp/gui.log" "$gui_status"
grep -E "FAILED|Failure" -A4 "$tmp/gui.log" | head -40
if [ -d "$corpus" ]; then
  gui_corpus_status=0
  TARVIK_CORPUS=$(win "$corpus") timeout 900 wine "$bw/tests/gui/gui_corpus_tests.exe" --gtest_brief=1 \
    --gtest_filter='CorpusRunTest.CompressThenRestoreGivesTheFilesBack:CorpusRunTest.WholeCorpus*:CorpusRunTest.RejectFilesNeverConvert:CorpusRunTest.SelectingARowShowsItsPreview' \
    >"$tmp/gui-corpus.log" 2>&1 || gui_corpus_status=$?
  check "the window compresses and restores the whole corpus from its lists under Wine" \
    suite_passed "$tmp/gui-corpus.log" "$gui_corpus_status"
  grep -E "FAILED|Failure" -A4 "$tmp/gui-corpus.log" | head -40
fi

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
  # Explorer's part: the file type, the verbs, the thumbnail handler.
  shell_keys() {  # the values the installer writes, one "KEY|VALUE-NAME|DATA" a line
    local server='{6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}' thumb='{98E45D16-3220-4E8E-8FA0-95551EEBAA8D}'
    cat <<KEYS
HKCR\.tvk||Tarvik.TVKFile
HKCR\.tvk\ShellEx\{e357fccd-a995-4576-b01f-234630154e96}||$thumb
HKCR\Tarvik.TVKFile||Tarvik compressed JPEG
HKCR\Tarvik.TVKFile\DefaultIcon||"C:\Program Files\Tarvik\wxTarvik.exe",0
HKCR\Tarvik.TVKFile\shell||restore
HKCR\Tarvik.TVKFile\shell\restore||Restore with wxTarvik
HKCR\Tarvik.TVKFile\shell\restore\DropTarget|CLSID|$server
HKCR\SystemFileAssociations\.jpg\shell\Tarvik.Compress||Compress with wxTarvik
HKCR\SystemFileAssociations\.jpg\shell\Tarvik.Compress\DropTarget|CLSID|$server
HKCR\SystemFileAssociations\.jpeg\shell\Tarvik.Compress||Compress with wxTarvik
HKCR\SystemFileAssociations\.jpeg\shell\Tarvik.Compress\DropTarget|CLSID|$server
HKCR\CLSID\\$thumb\InprocServer32||C:\Program Files\Tarvik\tarvik_thumbnail.dll
HKCR\CLSID\\$thumb\InprocServer32|ThreadingModel|Apartment
KEYS
  }
  registered_shell() {
    local key name data out bad=0
    while IFS='|' read -r key name data; do
      if [ -z "$name" ]; then out=$(timeout 60 wine reg query "$key" /ve 2>/dev/null | tr -d '\r')
      else out=$(timeout 60 wine reg query "$key" /v "$name" 2>/dev/null | tr -d '\r'); fi
      grep -qF -- "REG_SZ    $data" <<<"$out" || { echo "  $key ${name:-(default)}: not \"$data\""; bad=1; }
    done < <(shell_keys)
    return $bad
  }
  check "the installer registers the TVK file type, both verbs and the thumbnail handler" registered_shell

  # The thumbnail handler as Explorer calls it, against djpeg's own decoding
  # at the same scale (128 of 512 px: 2/8), and shrunk to a size no scale
  # gives (100 px) against ImageMagick's area-averaging reduction (-scale) of
  # that decoding.
  mkdir -p "$tmp/thumb"
  python3 - "$tmp/thumb/photo.ppm" <<'PY'
import math, sys
w, h = 512, 384
px = bytearray()
for y in range(h):
    for x in range(w):
        r = 128 + 100 * math.sin(x / 23.0) * math.cos(y / 31.0)
        g = 255 * x // w
        b = (x * 3 + y * 5) % 256 if (x // 64 + y // 64) % 2 else 200
        px += bytes((int(r), g, b))
open(sys.argv[1], "wb").write(b"P6 %d %d 255\n" % (w, h) + bytes(px))
PY
  cjpeg -quality 90 -outfile "$tmp/thumb/photo.jpg" "$tmp/thumb/photo.ppm"
  "$linux_tarvik" -q -f "$tmp/thumb/photo.jpg" -o "$tmp/thumb/photo.tvk"
  djpeg -scale 2/8 -ppm -outfile "$tmp/thumb/ref128.ppm" "$tmp/thumb/photo.jpg"
  convert "$tmp/thumb/ref128.ppm" -scale '100x75!' "$tmp/thumb/ref100.ppm"
  same_picture() {  # same_picture A.ppm B.ppm MAX MEAN: same size, pixels within the tolerances
    python3 - "$@" <<'PY'
import sys
def ppm(path):
    data = open(path, "rb").read()
    parts, pos = [], 0
    while len(parts) < 4:
        while data[pos:pos + 1].isspace(): pos += 1
        end = pos
        while not data[end:end + 1].isspace(): end += 1
        parts.append(data[pos:end]); pos = end
    return int(parts[1]), int(parts[2]), data[pos + 1:]
(aw, ah, a), (bw, bh, b) = ppm(sys.argv[1]), ppm(sys.argv[2])
if (aw, ah) != (bw, bh):
    print("  %dx%d, expected %dx%d" % (aw, ah, bw, bh)); sys.exit(1)
diffs = [abs(x - y) for x, y in zip(a, b)]
worst, mean = max(diffs), sum(diffs) / len(diffs)
print("  %dx%d: largest difference %d, mean %.3f" % (aw, ah, worst, mean))
sys.exit(0 if worst <= int(sys.argv[3]) and mean <= float(sys.argv[4]) else 1)
PY
  }
  timeout 60 wine "$bw/tests/windows/thumbnail_client.exe" "$(win "$tmp/thumb/photo.tvk")" 128 \
    "$(win "$tmp/thumb/t128.ppm")" 2>&1 | tr -d '\r' | sed 's/^/  /'
  check "the thumbnail handler draws a TVK file at 128 px as djpeg decodes it at 2/8" \
    same_picture "$tmp/thumb/t128.ppm" "$tmp/thumb/ref128.ppm" 2 0.2
  timeout 60 wine "$bw/tests/windows/thumbnail_client.exe" "$(win "$tmp/thumb/photo.tvk")" 100 \
    "$(win "$tmp/thumb/t100.ppm")" 2>&1 | tr -d '\r' | sed 's/^/  /'
  check "the thumbnail handler shrinks to 100 px as ImageMagick averages" \
    same_picture "$tmp/thumb/t100.ppm" "$tmp/thumb/ref100.ppm" 2 0.1
  head -c 3000 "$tmp/thumb/photo.tvk" >"$tmp/thumb/cut.tvk"
  printf 'JS' >"$tmp/thumb/noise.tvk"; head -c 5000 /dev/urandom >>"$tmp/thumb/noise.tvk"
  refuses_damaged() {
    local f status
    for f in cut noise; do
      status=0
      timeout 60 wine "$bw/tests/windows/thumbnail_client.exe" "$(win "$tmp/thumb/$f.tvk")" 128 \
        "$(win "$tmp/thumb/$f.ppm")" >"$tmp/thumb/$f.log" 2>&1 || status=$?
      [ "$status" -eq 1 ] && [ ! -e "$tmp/thumb/$f.ppm" ] || { echo "  $f.tvk: status $status"; cat "$tmp/thumb/$f.log"; return 1; }
    done
  }
  check "the thumbnail handler gives no picture, and no crash, for a cut or a made-up TVK file" refuses_damaged

  # The verbs as Explorer calls them: the installed server takes the dropped
  # selection; the outputs are the Linux tool's bytes and the originals.
  mkdir -p "$tmp/verbs/jpeg" "$tmp/verbs/tvk"
  cp "$tmp/in/a b.jpg" "$tmp/in/写真.jpg" "$tmp/verbs/jpeg/"
  cp "$tmp/linux/a b.tvk" "$tmp/verbs/tvk/"
  timeout 240 wine "$bw/tests/windows/verb_client.exe" jpeg "$(win "$tmp/verbs/jpeg")" \
    "$(win "$tmp/verbs/jpeg/a b.jpg")" "$(win "$tmp/verbs/jpeg/写真.jpg")" >"$tmp/verb-jpeg.log" 2>&1
  verb_status=$?
  tr -d '\r' <"$tmp/verb-jpeg.log" | sed 's/^/  verb: /'
  check "\"Compress with wxTarvik\" drops JPEG files on the installed server, which compresses them" \
    eval '[ "$verb_status" -eq 0 ] && cmp -s "$tmp/verbs/jpeg/compressed/a b.tvk" "$tmp/linux/a b.tvk" &&
          cmp -s "$tmp/verbs/jpeg/compressed/写真.tvk" "$tmp/linux/写真.tvk"'
  wait_for 30 server_gone
  timeout 240 wine "$bw/tests/windows/verb_client.exe" tvk "$(win "$tmp/verbs/tvk")" \
    "$(win "$tmp/verbs/tvk/a b.tvk")" >"$tmp/verb-tvk.log" 2>&1
  verb_status=$?
  tr -d '\r' <"$tmp/verb-tvk.log" | sed 's/^/  verb: /'
  check "\"Restore with wxTarvik\", a TVK file's default verb, restores through the installed server" \
    eval '[ "$verb_status" -eq 0 ] && cmp -s "$tmp/verbs/tvk/uncompressed/a b.jpg" "$tmp/in/a b.jpg"'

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
    local k
    for k in 'HKCR\.tvk' 'HKCR\Tarvik.TVKFile' 'HKCR\CLSID\{98E45D16-3220-4E8E-8FA0-95551EEBAA8D}' \
             'HKCR\SystemFileAssociations\.jpg\shell\Tarvik.Compress' \
             'HKCR\SystemFileAssociations\.jpeg\shell\Tarvik.Compress'; do
      timeout 60 wine reg query "$k" >/dev/null 2>&1 && { echo "  left: $k"; left=1; }
    done
    return $left
  }
  check "the uninstaller removes the programs, the menu entry, the registration, the file type, the verbs and the thumbnail handler" removed_all
else
  echo "FAIL: no installer in $bw"
  failed=$((failed + 1))
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
