#!/usr/bin/env bash
# The desktop's way in, as a user's file manager takes it: an installed
# prefix on XDG_DATA_DIRS and a private session bus that reads its service
# files. `gio open` of a TVK file starts wxTarvik over the bus (the desktop
# entry is DBusActivatable), which lists the file on its decompression
# page; a second `gio open` reaches the running window; the remote command
# 4 then restores both next to themselves, byte for byte, and the window
# closes itself. The entry is offered for JPEG files
# too, and the installation sets no default application.
#   e2e_desktop.sh BUILD_DIR SAMPLE_JPEG
# Exit 77 means skipped (no display, bus daemon, gio or the MIME database
# tools).
set -u
build=$1
sample=$2

. "$(dirname "$0")/e2e_bus.sh"
e2e_begin desktop dbus-daemon gdbus gio update-mime-database update-desktop-database

# --- The installation ------------------------------------------------------------------
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
# What a package's triggers do after installing: the type database and
# the applications' MIME cache, which is where gio looks up applications.
update-mime-database "$prefix/share/mime" >/dev/null 2>&1
update-desktop-database "$prefix/share/applications" >/dev/null 2>&1
entry=$prefix/share/applications/org.tarvik.wxTarvik.desktop
service=$prefix/share/dbus-1/services/org.tarvik.wxTarvik.service
[ -f "$entry" ] || fail "no desktop entry named after the bus name"
grep -qx 'DBusActivatable=true' "$entry" || fail "the entry is not started over the bus"
grep -qE '^MimeType=.*image/x-tvk;' "$entry" || fail "the entry does not declare image/x-tvk"
grep -qE '^MimeType=.*image/jpeg;' "$entry" || fail "the entry does not offer itself for JPEG files"
grep -qE '^Exec=[^%]*$' "$entry" || fail "the entry's command passes files on the command line"
grep -q -- "--Embedding" "$service" || fail "the service file does not start the program with Embedding"
[ -z "$(find "$prefix" -name mimeapps.list)" ] || fail "the installation sets a default application"

export XDG_DATA_DIRS="$prefix/share:/usr/share"
export XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
gio mime image/x-tvk 2>/dev/null | grep -q org.tarvik.wxTarvik.desktop ||
  fail "gio knows no application for image/x-tvk: $(gio mime image/x-tvk 2>&1)"
gio mime image/jpeg 2>/dev/null | grep -q org.tarvik.wxTarvik.desktop ||
  fail "wxTarvik is not among the applications for JPEG files"

# --- A private session bus that reads the prefix's service files -------------------------
start_private_bus "$tmp" 200

program_pid() {
  timeout 10 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.tarvik.wxTarvik 2>/dev/null |
    sed -nE 's/^\(uint32 ([0-9]+),\)$/\1/p'
}
running() { [ -n "$(program_pid)" ]; }

mkdir -p "$tmp/files"
cp "$sample" "$tmp/files/photo one.jpg"
"$prefix/bin/tarvik" -q "$tmp/files/photo one.jpg" -o "$tmp/files/photo one.jpg.tvk" ||
  fail "tarvik made no TVK file"
cp "$tmp/files/photo one.jpg.tvk" "$tmp/files/second.tvk"
rm "$tmp/files/photo one.jpg"

# --- gio open, then command 4 ------------------------------------------------------------------
timeout 40 gio open "$tmp/files/photo one.jpg.tvk" || fail "gio open failed"
wait_for 30 running || fail "gio open did not start wxTarvik"
pid=$(program_pid)
[ -n "$pid" ] && echo "$pid" >> "$tmp/pids"
# A second file goes to the window that runs.
timeout 40 gio open "$tmp/files/second.tvk" || fail "gio open of a second file failed"
[ "$(program_pid)" = "$pid" ] || fail "the second file started another program"
timeout 40 gdbus call --session --timeout 30 --dest org.tarvik.wxTarvik --object-path /org/tarvik/wxTarvik \
  --method org.tarvik.wxTarvik.Server.Exec 4 "<''>" >/dev/null || fail "Exec 4"
if [ -n "$pid" ] && ! wait_for 90 gone "$pid"; then
  fail "the window did not close itself after restoring"
  kill "$pid" 2>/dev/null
fi
cmp -s "$sample" "$tmp/files/photo one.jpg" || fail "the opened file was not restored byte for byte"
cmp -s "$sample" "$tmp/files/second.jpg" || fail "the file opened in the running window was not restored"

if [ "$failures" -ne 0 ]; then
  echo "--- output of the bus daemon and the programs it started"; cat "$tmp/daemon.log" 2>/dev/null
  ls -la "$tmp/files"
  exit 1
fi
echo "gio open reached wxTarvik over the bus, and the file was restored"
