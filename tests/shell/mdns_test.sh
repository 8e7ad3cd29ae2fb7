#!/usr/bin/env bash
# The program's mDNS publication against the real Avahi responder, inside two network namespaces
# of our own: what the other side sees (service, port, TXT record, host address), the notice when
# the responder is missing, a registration failure, a renamed second instance, and the
# withdrawal on SIGTERM.
# Usage: mdns_test.sh <path to the tallyrig binary>
source "$(dirname "$0")/lib.sh"

BIN=$(realpath "${1:?usage: mdns_test.sh <tallyrig binary>}")
tsh_require_root_and_tools ip nsenter unshare dbus-daemon dbus-send avahi-daemon avahi-browse \
  avahi-resolve timeout
tsh_init
tsh_make_network
A=${TSH_ADDR[a]}
B=${TSH_ADDR[b]}

# Checks that `label`'s stdout holds exactly `expected` lines beginning "[mdns] " and prints them.
mdns_lines() { grep '^\[mdns\] ' "$TSH_TMP/$1.out" || true; }

seen() { tsh_browse "$1" | grep -qxF "$2"; }  # side, exact avahi-browse line

expect_eq() {  # what got want
  [ "$2" == "$3" ] || tsh_fail "$1: got [$2], want [$3]"
}

# Starts the program on side a, waits for its banner, stops it; returns its stdout in $OUT.
run_once() {
  local label=$1
  shift
  tsh_run_app a "$label" "$BIN" "$@"
  local pid=$TSH_LAST_PID
  tsh_wait_banner "$label" || tsh_fail "$label: no banner: $(cat "$TSH_TMP/$label.err")"
  tsh_stop "$pid"
  expect_eq "$label exit status" "$TSH_STATUS" 0
}

NOTICE_PREFIX="[mdns] mDNS support is not installed (the Avahi daemon cannot be reached: "
NOTICE_SUFFIX="); skipping the mDNS publication. To install it: sudo apt install avahi-daemon, then start it with: sudo systemctl enable --now avahi-daemon"

# --- No responder: neither D-Bus nor Avahi, then D-Bus without Avahi.
run_once nobus HOST=0.0.0.0 PORT=5050
expect_eq "no bus: notice" "$(mdns_lines nobus | sed "s/(the Avahi daemon cannot be reached: .*); /(the Avahi daemon cannot be reached: X); /")" \
  "${NOTICE_PREFIX}X${NOTICE_SUFFIX}"
grep -q 'via mDNS' "$TSH_TMP/nobus.out" && tsh_fail "no bus: banner shows an mDNS address"

tsh_start_dbus a
run_once nodaemon HOST=0.0.0.0 PORT=5050
expect_eq "no daemon: notice" "$(mdns_lines nodaemon)" "${NOTICE_PREFIX}Daemon not running${NOTICE_SUFFIX}"
grep -q "mDNS published" "$TSH_TMP/nodaemon.out" && tsh_fail "no daemon: banner claims a publication"

tsh_start_avahi a
tsh_start_dbus b
tsh_start_avahi b

# --- Not asked to publish: no "[mdns] " line at all.
for case in "off HOST=0.0.0.0 MDNS_ENABLED=false" "loopback HOST=127.0.0.1" "lanaddr HOST=$A"; do
  set -- $case
  label=$1
  shift
  run_once "$label" PORT=5050 "$@"
  expect_eq "$label: mdns lines" "$(mdns_lines "$label")" ""
done

# --- Publication: seen from the other side with port, TXT record and host address.
tsh_run_app a first "$BIN" HOST=0.0.0.0 PORT=5050
FIRST=$TSH_LAST_PID
tsh_wait_banner first || tsh_fail "first: no banner"
expect_eq "first: mdns lines" "$(mdns_lines first)" ""
grep -qxF "    http://tallyrig.local:5050          (via mDNS / Bonjour)" "$TSH_TMP/first.out" ||
  tsh_fail "first: banner line 6 missing: $(cat "$TSH_TMP/first.out")"
grep -qxF "  mDNS published as 'tallyrig.local' (Bonjour/Avahi)." "$TSH_TMP/first.out" ||
  tsh_fail "first: banner line 10 missing"

want_first="=;${TSH_IFACE[b]};IPv4;tallyrig;_http._tcp;local;tallyrig.local;$A;5050;\"path=/\""
tsh_until 15 seen b "$want_first" ||
  tsh_fail "first: not seen from the other side; saw: $(tsh_browse b)"
expect_eq "first: resolve" "$(tsh_in b timeout 10 avahi-resolve -4 -n tallyrig.local 2>&1)" \
  "$(printf 'tallyrig.local\t%s' "$A")"

# --- The same name from the other side: renamed, start-up goes on with no message.
tsh_run_app b second "$BIN" HOST=0.0.0.0 PORT=5051
SECOND=$TSH_LAST_PID
tsh_wait_banner second || tsh_fail "second: no banner"
expect_eq "second: mdns lines" "$(mdns_lines second)" ""
grep -qxF "    http://tallyrig-2.local:5051        (via mDNS / Bonjour)" "$TSH_TMP/second.out" ||
  tsh_fail "second: banner does not show the renamed host: $(cat "$TSH_TMP/second.out")"
grep -qxF "  mDNS published as 'tallyrig.local' (Bonjour/Avahi)." "$TSH_TMP/second.out" ||
  tsh_fail "second: banner line 10 should name MDNS_NAME itself"
want_second="=;${TSH_IFACE[a]};IPv4;tallyrig\\032\\0352;_http._tcp;local;tallyrig-2.local;$B;5051;\"path=/\""
tsh_until 15 seen a "$want_second" ||
  tsh_fail "second: renamed service not seen; saw: $(tsh_browse a)"
tsh_browse b | grep -qxF "$want_first" || tsh_fail "second: the first service was disturbed"

# --- SIGTERM withdraws the publication.
tsh_stop "$FIRST"
expect_eq "first: exit status after SIGTERM" "$TSH_STATUS" 0
gone() { ! tsh_browse b | grep -q ";tallyrig;_http._tcp;"; }
tsh_until 10 gone || tsh_fail "first: still announced after SIGTERM: $(tsh_browse b)"
tsh_in b timeout 5 avahi-resolve -4 -n tallyrig.local 2>/dev/null | grep -q "$A" &&
  tsh_fail "first: host name still resolves after SIGTERM"
tsh_stop "$SECOND"
expect_eq "second: exit status after SIGTERM" "$TSH_STATUS" 0

# --- Another name, case kept; then a name the responder refuses.
run_once named HOST=0.0.0.0 PORT=8080 MDNS_NAME=Shed-Rig
grep -qxF "    http://Shed-Rig.local:8080          (via mDNS / Bonjour)" "$TSH_TMP/named.out" ||
  tsh_fail "named: banner line 6 missing: $(cat "$TSH_TMP/named.out")"

LONG=$(printf 'x%.0s' $(seq 64))
tsh_run_app a refused "$BIN" HOST=0.0.0.0 PORT=5050 MDNS_NAME="$LONG"
REFUSED=$TSH_LAST_PID
tsh_wait_banner refused || tsh_fail "refused: no banner"
expect_eq "refused: mdns lines" "$(mdns_lines refused)" \
  "[mdns] failed to register: AvahiError: AvahiError(avahi_entry_group_add_service: Invalid service name)"
grep -q '^\[mdns\] trace' "$TSH_TMP/refused.err" || tsh_fail "refused: no trace on stderr"
grep -q 'via mDNS\|mDNS published' "$TSH_TMP/refused.out" && tsh_fail "refused: banner shows mDNS lines"
kill -0 "$REFUSED" 2>/dev/null || tsh_fail "refused: the program did not go on"
tsh_stop "$REFUSED"
expect_eq "refused: exit status" "$TSH_STATUS" 0

if [ "$TSH_FAILED" -ne 0 ]; then
  tsh_log "--- outputs kept in the log above; test failed"
  exit 1
fi
echo "mdns namespace test passed"
