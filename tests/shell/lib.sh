# Helpers for the desktop-shell tests: two network namespaces joined by a veth pair, each with
# its own mount namespace (a private /run), its own system D-Bus and its own Avahi daemon, so
# that mDNS traffic never leaves the namespaces. Everything started is recorded and stopped by
# pid, and the namespaces are deleted, on every exit of the test.
#
# Sourced by the test scripts; needs bash, root, iproute2, util-linux, dbus and avahi.
# Side "a" is 10.213.9.1 and side "b" 10.213.9.2 on 10.213.9.0/24.

set -u

TSH_PIDS=()     # every process we started, stopped in reverse order
TSH_NETNS=()    # every namespace we created
TSH_FAILED=0
TSH_TMP=""
declare -A TSH_HOLDER  # side -> pid of the process that holds its namespaces
declare -A TSH_ADDR=([a]=10.213.9.1 [b]=10.213.9.2)
declare -A TSH_IFACE

tsh_log() { printf '%s\n' "$*" >&2; }

tsh_fail() {
  tsh_log "FAIL: $*"
  TSH_FAILED=1
}

# Ends the test as skipped (ctest SKIP_RETURN_CODE 77), with the reason.
tsh_skip() {
  tsh_log "SKIPPED: $*"
  exit 77
}

tsh_require_root_and_tools() {
  [ "$(id -u)" -eq 0 ] || tsh_skip "needs root (network and mount namespaces); run as root or in CI"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || tsh_skip "$tool is not installed (scripts/install-deps)"
  done
}

tsh_cleanup() {
  local status=$?
  local i pid
  for ((i = ${#TSH_PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${TSH_PIDS[i]}" 2>/dev/null
  done
  for pid in "${TSH_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in "${TSH_NETNS[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  [ -n "$TSH_TMP" ] && rm -rf "$TSH_TMP"
  exit "$status"
}

tsh_init() {
  TSH_TMP=$(mktemp -d /tmp/tallyrig-shell-XXXXXX)
  trap tsh_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Starts a command in the background with its output in files; records its pid in TSH_LAST_PID.
# Usage: tsh_spawn OUT ERR cmd...
tsh_spawn() {
  local out=$1 err=$2
  shift 2
  "$@" >"$out" 2>"$err" </dev/null &
  TSH_LAST_PID=$!
  TSH_PIDS+=("$TSH_LAST_PID")
}

# Runs a command inside a side's network and mount namespaces (exec'd: same pid).
tsh_in() {
  local side=$1
  shift
  nsenter -t "${TSH_HOLDER[$side]}" -n -m -- "$@"
}

# Waits until `cmd...` succeeds; false after `seconds`.
tsh_until() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# True once `pid` runs `sleep` in network and mount namespaces other than ours.
holder_ready() {
  local pid=$1
  [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = sleep ] &&
    [ "$(readlink /proc/"$pid"/ns/net)" != "$(readlink /proc/self/ns/net)" ] &&
    [ "$(readlink /proc/"$pid"/ns/mnt)" != "$(readlink /proc/self/ns/mnt)" ]
}

# Creates both namespaces, the veth pair and the private /run of each side.
tsh_make_network() {
  local tag=$(( $$ % 100000 ))
  local side ns
  TSH_IFACE[a]="tsha$tag"
  TSH_IFACE[b]="tshb$tag"
  for side in a b; do
    ns="tallyrig-shell-$side-$tag"
    ip netns add "$ns" || { tsh_fail "cannot create namespace $ns"; exit 1; }
    TSH_NETNS+=("$ns")
    ip -n "$ns" link set lo up
  done
  ip link add "${TSH_IFACE[a]}" netns "${TSH_NETNS[0]}" type veth \
    peer name "${TSH_IFACE[b]}" netns "${TSH_NETNS[1]}" || { tsh_fail "cannot create veth"; exit 1; }
  local i=0
  for side in a b; do
    ns=${TSH_NETNS[$i]}
    ip -n "$ns" addr add "${TSH_ADDR[$side]}/24" dev "${TSH_IFACE[$side]}"
    ip -n "$ns" link set "${TSH_IFACE[$side]}" up multicast on
    i=$((i + 1))
  done
  # A default route towards the other side, so that the LAN-address lookup finds this side's
  # address; whatever would use it stays inside the pair.
  ip -n "${TSH_NETNS[0]}" route add default via "${TSH_ADDR[b]}"
  ip -n "${TSH_NETNS[1]}" route add default via "${TSH_ADDR[a]}"

  i=0
  for side in a b; do
    ns=${TSH_NETNS[$i]}
    mkdir -p "$TSH_TMP/$side"
    # The holder keeps the namespaces alive; it gets a private mount namespace of its own.
    tsh_spawn "$TSH_TMP/$side/holder.out" "$TSH_TMP/$side/holder.err" \
      ip netns exec "$ns" unshare -m --propagation private sleep infinity
    TSH_HOLDER[$side]=$TSH_LAST_PID
    tsh_until 5 holder_ready "$TSH_LAST_PID" \
      || { tsh_fail "namespace holder for $side did not start"; exit 1; }
    tsh_in "$side" mount -t tmpfs tsh-run /run || { tsh_fail "cannot mount a private /run"; exit 1; }
    tsh_in "$side" mkdir -p /run/dbus /run/avahi-daemon
    # No static services from the host's configuration.
    tsh_in "$side" mount -t tmpfs tsh-services /etc/avahi/services 2>/dev/null
    i=$((i + 1))
  done
}

# True when `pid` lives in a network namespace other than ours: the guard before anything that
# could multicast is started.
tsh_isolated() {
  local holder=${TSH_HOLDER[$1]}
  [ -n "$holder" ] && [ "$(readlink /proc/"$holder"/ns/net)" != "$(readlink /proc/self/ns/net)" ]
}

tsh_start_dbus() {
  local side=$1
  tsh_isolated "$side" || { tsh_fail "refusing to start D-Bus outside a test namespace"; exit 1; }
  cat >"$TSH_TMP/$side/dbus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  tsh_spawn "$TSH_TMP/$side/dbus.out" "$TSH_TMP/$side/dbus.err" \
    nsenter -t "${TSH_HOLDER[$side]}" -n -m -- \
    dbus-daemon --config-file="$TSH_TMP/$side/dbus.conf" --nofork --nopidfile --nosyslog
  tsh_until 5 tsh_in "$side" test -S /run/dbus/system_bus_socket \
    || { tsh_fail "D-Bus did not start on side $side: $(cat "$TSH_TMP/$side/dbus.err")"; exit 1; }
}

avahi_running() {
  tsh_in "$1" dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

tsh_start_avahi() {
  local side=$1
  tsh_isolated "$side" || { tsh_fail "refusing to start avahi-daemon outside a test namespace"; exit 1; }
  cat >"$TSH_TMP/$side/avahi-daemon.conf" <<EOF
[server]
host-name=tsh-$side
use-ipv4=yes
use-ipv6=no
allow-interfaces=${TSH_IFACE[$side]}
enable-dbus=yes
disallow-other-stacks=no
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no

[rlimits]
EOF
  tsh_spawn "$TSH_TMP/$side/avahi.out" "$TSH_TMP/$side/avahi.err" \
    nsenter -t "${TSH_HOLDER[$side]}" -n -m -- \
    avahi-daemon -f "$TSH_TMP/$side/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits
  tsh_until 10 avahi_running "$side" \
    || { tsh_fail "avahi-daemon did not start on side $side: $(cat "$TSH_TMP/$side/avahi.err")"; exit 1; }
}

# Starts the program on a side with extra environment (NAME=VALUE ...); pid in TSH_LAST_PID,
# output in $TSH_TMP/<label>.out / .err.
# Usage: tsh_run_app SIDE LABEL BIN [NAME=VALUE...]
tsh_run_app() {
  local side=$1 label=$2 bin=$3
  shift 3
  mkdir -p "$TSH_TMP/$label-data"
  tsh_spawn "$TSH_TMP/$label.out" "$TSH_TMP/$label.err" \
    nsenter -t "${TSH_HOLDER[$side]}" -n -m -- \
    env TALLYRIG_DATA_DIR="$TSH_TMP/$label-data" "$@" "$bin"
}

banner_done() {  # label pid
  kill -0 "$2" 2>/dev/null || return 2
  local rules
  rules=$(grep -c '^=\{64\}$' "$TSH_TMP/$1.out" 2>/dev/null)
  [ "${rules:-0}" -ge 2 ] && return 0
  return 1
}

# Waits until the banner of the last started program is complete (two rules printed); false when
# the program ended first or after 15 s.
tsh_wait_banner() {
  local label=$1 pid=$TSH_LAST_PID
  local end=$((SECONDS + 15)) rc
  while :; do
    banner_done "$label" "$pid"
    rc=$?
    [ $rc -eq 0 ] && return 0
    [ $rc -eq 2 ] && { tsh_log "$label ended early: $(cat "$TSH_TMP/$label.err")"; return 1; }
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# Sends a signal (TERM by default) and waits up to 10 s for the process to end; its exit status
# goes to TSH_STATUS ("running" when it did not end).
tsh_stop() {
  local pid=$1 sig=${2:-TERM}
  kill -"$sig" "$pid" 2>/dev/null
  tsh_wait_end "$pid" 10
}

# Waits up to `seconds` for a started process to end; its exit status goes to TSH_STATUS.
tsh_wait_end() {
  local pid=$1 seconds=$2
  local end=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    TSH_STATUS=running
  else
    wait "$pid" 2>/dev/null
    TSH_STATUS=$?
  fi
}

# The resolved _http._tcp services seen from a side, one parsable line each (avahi-browse -p).
tsh_browse() {
  tsh_in "$1" timeout 10 avahi-browse -rptk _http._tcp 2>/dev/null | grep '^=' || true
}
