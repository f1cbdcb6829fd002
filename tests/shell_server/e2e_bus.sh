# Sourced by the end-to-end tests: a private session bus of their own.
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
