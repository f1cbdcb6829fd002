#!/usr/bin/env bash
# End to end with the window program on a private session bus: registered
# into a temporary data folder, started by the bus, handed two files and told
# to compress them into a folder's "compressed" subfolder; started again to
# restore the results into "uncompressed" (compared byte for byte with the
# inputs); started again to scan a folder tree. After each clean run the
# window closes itself and the process ends. Unregistration removes the
# activation file.
#   e2e_program.sh PROGRAM
# Every wait is bounded. Exit 77 means skipped (no display, bus daemon or JPEG
# tools).
set -u
program=$1

. "$(dirname "$0")/e2e_bus.sh"
e2e_begin program dbus-daemon gdbus cjpeg python3
is_tvk() { [ -f "$1" ] && [ "$(head -c 2 "$1")" = "JS" ]; }

# --- Inputs: small photos made with cjpeg, baseline and progressive ----------------
make_jpeg() {  # make_jpeg OUT SEED [cjpeg options]
  local out=$1 seed=$2; shift 2
  python3 - "$seed" > "$tmp/src.ppm" <<'EOF'
import random, sys
r = random.Random(int(sys.argv[1])); w, h = 96, 64
px = bytearray()
for y in range(h):
    for x in range(w):
        px += bytes(((x * 255 // w + r.randrange(40)) % 256, (y * 255 // h) % 256, r.randrange(256)))
sys.stdout.buffer.write(b"P6 %d %d 255\n" % (w, h) + bytes(px))
EOF
  cjpeg "$@" -outfile "$out" "$tmp/src.ppm"
}
mkdir -p "$tmp/in" "$tmp/out" "$tmp/back" "$tmp/tree/sub/deeper"
make_jpeg "$tmp/in/a b.jpg" 1 -quality 85
make_jpeg "$tmp/in/c.jpg" 2 -progressive -quality 75
make_jpeg "$tmp/tree/x.jpg" 3
make_jpeg "$tmp/tree/sub/y.jpg" 4 -progressive
make_jpeg "$tmp/tree/sub/deeper/z.jpg" 5 -optimize
echo "not a picture" > "$tmp/tree/notes.txt"

export XDG_DATA_HOME="$tmp/data"
export XDG_DATA_DIRS="$tmp/none"
service="$XDG_DATA_HOME/dbus-1/services/org.tarvik.wxTarvik.service"

# --- Registration ----------------------------------------------------------------------
timeout 20 "$program" -regserver </dev/null >/dev/null 2>&1
[ -f "$service" ] || fail "regserver wrote no activation file"
grep -q -- "--Embedding" "$service" || fail "the activation file does not start the program with Embedding"

# --- A private session bus reading the user's services folder -----------------------------
start_private_bus "$tmp" 220

call() {
  local m=$1; shift
  timeout 40 gdbus call --session --timeout 30 --dest org.tarvik.wxTarvik \
    --object-path /org/tarvik/wxTarvik --method "org.tarvik.wxTarvik.Server.$m" "$@"
}
program_pid() {
  timeout 10 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.tarvik.wxTarvik |
    sed -nE 's/^\(uint32 ([0-9]+),\)$/\1/p'
}
# Waits for the started program to end by itself; ends it if it does not.
expect_close() {  # expect_close PID WHAT
  if ! wait_for 90 gone "$1"; then
    fail "the window did not close itself after $2"
    kill "$1" 2>/dev/null
  fi
}

# --- 1: two files, compressed into <folder>/compressed ---------------------------------------
out=$(call Exec 1 "<['$tmp/in/a b.jpg', '$tmp/in/c.jpg']>") || fail "Exec 1 through activation: $out"
pid=$(program_pid)
[ -n "$pid" ] || fail "the bus did not start the program"
echo "$pid" >> "$tmp/pids"
out=$(call Exec 2 "<''>")
xid=$(echo "$out" | sed -nE 's/^\(<int64 ([0-9]+)>,\)$/\1/p')
if [ -z "$xid" ] || [ "$xid" = 0 ]; then
  fail "command 2 answered $out"
elif command -v xwininfo >/dev/null; then
  xwininfo -id "$xid" >/dev/null 2>&1 || fail "command 2's id $xid is no window"
fi
call Exec 5 "<'$tmp/out'>" >/dev/null || fail "Exec 5"
[ -n "$pid" ] && expect_close "$pid" "compressing two files"
is_tvk "$tmp/out/compressed/a b.tvk" || fail "no TVK file for 'a b.jpg'"
is_tvk "$tmp/out/compressed/c.tvk" || fail "no TVK file for c.jpg"

# --- 2: the results restored into <folder>/uncompressed ----------------------------------------
out=$(call Drop "['$tmp/out/compressed/a b.tvk', '$tmp/out/compressed/c.tvk']") || fail "Drop through activation: $out"
pid=$(program_pid)
echo "$pid" >> "$tmp/pids"
call Exec 6 "<'$tmp/back'>" >/dev/null || fail "Exec 6"
[ -n "$pid" ] && expect_close "$pid" "restoring two files"
cmp -s "$tmp/in/a b.jpg" "$tmp/back/uncompressed/a b.jpg" || fail "'a b.jpg' was not restored byte for byte"
cmp -s "$tmp/in/c.jpg" "$tmp/back/uncompressed/c.jpg" || fail "c.jpg was not restored byte for byte"

# --- 3: a folder tree scanned for compression ------------------------------------------------------
out=$(call Exec 7 "<'$tmp/tree'>") || fail "Exec 7 through activation: $out"
pid=$(program_pid)
echo "$pid" >> "$tmp/pids"
[ -n "$pid" ] && expect_close "$pid" "a folder scan"
for f in x sub/y sub/deeper/z; do
  is_tvk "$tmp/tree_compressed/$f.tvk" || fail "the scan made no $f.tvk"
done
[ -e "$tmp/tree_compressed/notes.tvk" ] && fail "the scan converted a file that is no JPEG"

# --- Unregistration ----------------------------------------------------------------------------------
timeout 20 "$program" -unregserver </dev/null >/dev/null 2>&1
[ -e "$service" ] && fail "unregserver left the activation file"
service_unknown() { call Exec 3 "<''>" 2>&1 | grep -q ServiceUnknown; }
wait_for 10 service_unknown || fail "the bus can still start the program after unregserver"

if [ "$failures" -ne 0 ]; then
  echo "--- output of the bus daemon and the programs it started"; cat "$tmp/daemon.log" 2>/dev/null
  find "$tmp" -name '*.tvk' -o -name '*.jpg' | sort
  exit 1
fi
echo "all end-to-end checks with the program passed"
