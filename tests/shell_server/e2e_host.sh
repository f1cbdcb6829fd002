#!/usr/bin/env bash
# End to end on a private session bus, with a stand-in window program:
# "regserver" writes the activation file into the user's services folder
# (here a temporary XDG_DATA_HOME), a call to the bus name starts the program
# through the bus, the calls reach the window, a lock keeps the process after
# its window has closed, "unregserver" removes the file.
#   e2e_host.sh HOST_PROGRAM BUS_CLIENT
# Every wait is bounded. Exit 77 means skipped (no display or no bus daemon).
set -u
host_build=$1
bus_client=$2

. "$(dirname "$0")/e2e_bus.sh"
e2e_begin e2e dbus-daemon gdbus
holder_pid=""
e2e_cleanup_more() { [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null; }

log_has() { grep -qxF -- "$1" "$tmp/log" 2>/dev/null; }

# The program lives in a folder whose name needs quoting on the Exec line.
bindir="$tmp/bin dir/it's here"
mkdir -p "$bindir"
host="$bindir/shell_host"
cp "$host_build" "$host"

export XDG_DATA_HOME="$tmp/data"
export XDG_DATA_DIRS="$tmp/none"
export TVSS_LOG="$tmp/log"
service="$XDG_DATA_HOME/dbus-1/services/org.tarvik.wxTarvik.service"

# --- Registration -------------------------------------------------------------
timeout 20 "$host" -regserver </dev/null
[ -f "$service" ] || fail "regserver wrote no activation file"
grep -qxF "Name=org.tarvik.wxTarvik" "$service" || fail "activation file names no bus name"
grep -qxF "Exec=\"$host\" --Embedding" "$service" || { fail "activation file Exec line"; cat "$service"; }
grep -q '^start' "$tmp/log" 2>/dev/null && fail "regserver opened a window"

# --- A private session bus that reads the user's services folder --------------
start_private_bus "$tmp" 100

call() {  # call METHOD ARGS... (to the bus name unless DEST is set)
  local m=$1; shift
  timeout 30 gdbus call --session --timeout 20 --dest "${DEST:-org.tarvik.wxTarvik}" \
    --object-path /org/tarvik/wxTarvik --method "org.tarvik.wxTarvik.Server.$m" "$@"
}
bus() {
  timeout 10 gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}
owned() { bus NameHasOwner org.tarvik.wxTarvik | grep -q true; }
not_owned() { ! owned; }
program_pid() { bus GetConnectionUnixProcessID org.tarvik.wxTarvik | sed -E 's/^\(uint32 ([0-9]+),\)$/\1/'; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# --- Started by the bus: command 1 with two files -----------------------------
owned && fail "the name is owned before any call"
out=$(call Exec 1 "<['$tmp/a b.jpg', '$tmp/c.tvk']>") || fail "Exec 1 through activation: $out"
log_has "start 1 registered" || fail "the program was not started with Embedding by the bus"
log_has "add 2|$tmp/a b.jpg|$tmp/c.tvk" || fail "command 1 did not add the two files"
pid=$(program_pid)
echo "$pid" >> "$tmp/pids"

# Command 2: the window's X window id.
out=$(call Exec 2 "<''>")
xid=$(echo "$out" | sed -nE 's/^\(<int64 ([0-9]+)>,\)$/\1/p')
if [ -z "$xid" ] || [ "$xid" = 0 ]; then
  fail "command 2 answered $out"
elif command -v xwininfo >/dev/null; then
  xwininfo -id "$xid" 2>/dev/null | grep -q '"wxTarvik shell host"' || fail "command 2's id $xid is not the window"
fi

# A drop, a folder command, and inputs that do nothing.
call Drop "['$tmp/d.jpg']" >/dev/null || fail "Drop"
log_has "add 1|$tmp/d.jpg" || fail "Drop did not reach the window"
call Exec 5 "<'$tmp/shots'>" >/dev/null || fail "Exec 5"
log_has "cmd 5|$tmp/shots" || fail "command 5 did not reach the window"
call Exec 5 "<int32 3>" >/dev/null || fail "Exec 5 with a number must still succeed"
call Exec 1 "<[['$tmp/x.jpg']]>" >/dev/null || fail "Exec 1 with a table"
n=$(grep -c '^cmd 5' "$tmp/log"); [ "$n" = 1 ] || fail "command 5 with a number reached the window"
grep -q "x.jpg" "$tmp/log" && fail "a two-dimensional array added files"
call Exec 1 "<'no quotes; \$(touch $tmp/pwned)'>" >/dev/null
[ -e "$tmp/pwned" ] && fail "a path was run by a shell"

# --- A lock keeps the process after the window has closed ---------------------
mkfifo "$tmp/hold"
"$bus_client" hold 60 < "$tmp/hold" > "$tmp/holder.out" 2>&1 &
holder_pid=$!
exec 4> "$tmp/hold"
wait_for 10 grep -q locked "$tmp/holder.out" || fail "the lock was not taken: $(cat "$tmp/holder.out")"
call Exec 3 "<''>" >/dev/null || fail "Exec 3"
wait_for 10 log_has "exit" || fail "the window did not close on command 3"
wait_for 5 not_owned || fail "the name outlived the window"
sleep 0.5
gone "$pid" && fail "the process ended while a lock was held"
exec 4>&-   # the holder leaves the bus
wait_for 10 gone "$holder_pid" || fail "the lock holder did not end"
holder_pid=""
wait_for 10 gone "$pid" || fail "the process did not end when the lock went"

# --- A second start: a scan request, then closing without a lock --------------
: > "$tmp/log"
call Exec 7 "<'$tmp/tree'>" >/dev/null || fail "Exec 7 through activation"
log_has "cmd 7|$tmp/tree" || fail "command 7 did not reach a new instance"
pid2=$(program_pid)
echo "$pid2" >> "$tmp/pids"
[ -n "$pid2" ] && [ "$pid2" != "$pid" ] || fail "no new process was started"
call Exec 3 "<''>" >/dev/null
wait_for 10 gone "$pid2" || fail "the second instance did not end"

# --- Unregistration ------------------------------------------------------------
: > "$tmp/log"
timeout 20 "$host" -unregserver </dev/null
[ -e "$service" ] && fail "unregserver left the activation file"
service_unknown() { call Exec 3 "<''>" 2>&1 | grep -q ServiceUnknown; }
wait_for 10 service_unknown || fail "the bus can still start the program after unregserver"
grep -q '^start' "$tmp/log" && fail "a call started the program after unregserver"

if [ "$failures" -ne 0 ]; then
  echo "--- output of the bus daemon and the programs it started"; cat "$tmp/daemon.log" 2>/dev/null
  echo "--- log"; cat "$tmp/log" 2>/dev/null
  exit 1
fi
echo "all end-to-end checks passed"
