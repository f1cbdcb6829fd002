# Sourced by the end-to-end tests: their common start and a private session
# bus of their own.
#
# e2e_begin NAME TOOL... skips the test (exit 77) without a display or one of
# the tools, makes the scratch folder $tmp and ends on exit every process
# listed in $tmp/pids, the bus daemon ($daemon_pid) and whatever the test's
# own e2e_cleanup_more function ends, then removes $tmp. It defines fail
# (counted in $failures), wait_for SECONDS COMMAND... (true once COMMAND
# succeeds) and gone PID.
e2e_begin() {
  local name=$1 tool
  shift
  [ -n "${DISPLAY:-}" ] || { echo "skipped: no DISPLAY"; exit 77; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
  done
  tmp=$(mktemp -d "/tmp/tvss-$name.XXXXXX")
  daemon_pid=""
  failures=0
  trap e2e_cleanup EXIT
}
e2e_cleanup() {
  local p
  if declare -F e2e_cleanup_more >/dev/null; then e2e_cleanup_more; fi
  for p in $(cat "$tmp"/pids 2>/dev/null); do kill "$p" 2>/dev/null; done
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  rm -rf "$tmp"
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {
  local limit=$(( $1 * 10 )) i
  shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

#
# start_private_bus DIR SECONDS starts a dbus-daemon that listens in DIR and
# reads the services folders of $XDG_DATA_HOME and $XDG_DATA_DIRS (so that a
# registration into a temporary data folder is what activates the program),
# lives at most SECONDS, and exports DBUS_SESSION_BUS_ADDRESS and daemon_pid.
start_private_bus() {
  local dir=$1 seconds=$2
  cat > "$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  exec 3< <(timeout "$seconds" dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 --print-pid=1 2>"$dir/daemon.log")
  read -r -t 10 address <&3 || { echo "FAIL: bus daemon did not start"; exit 1; }
  read -r -t 10 daemon_pid <&3
  export DBUS_SESSION_BUS_ADDRESS=$address
}
