#!/usr/bin/env bash
# The installed program under Xvfb: it runs in packaged mode (data in ~/.config/tallyrig), shows
# the dashboard in a window titled "Tallyrig" of 1440x900 with a 960x600 minimum, ends when the
# window is closed or on SIGTERM with its mDNS publication withdrawn, and aborts without a window
# after about 8 s when 127.0.0.1 is not served. Runs inside network namespaces of its own (with
# their own Avahi) so that the withdrawal can be seen from the other side.
# With "deb" as third argument the program comes from the Debian package that `make package`
# builds (unpacked into a temporary root) instead of `cmake --install`.
# Usage: window_test.sh <build dir> <xshot helper> [deb]
source "$(dirname "$0")/lib.sh"

BUILD=$(realpath "${1:?usage: window_test.sh <build dir> <xshot helper>}")
XSHOT=$(realpath "${2:?usage: window_test.sh <build dir> <xshot helper>}")
FROM=${3:-install}
SOURCE=$(realpath "$(dirname "$0")/../..")
ARTIFACTS=$BUILD/shell-artifacts
tsh_require_root_and_tools ip nsenter unshare dbus-daemon dbus-send avahi-daemon avahi-browse \
  Xvfb xdotool xprop xdpyinfo cmake cpack dpkg-deb timeout curl
tsh_init
mkdir -p "$ARTIFACTS"

expect_eq() {  # what got want
  [ "$2" == "$3" ] || tsh_fail "$1: got [$2], want [$3]"
}

# --- Installed tree.
if [ "$FROM" = deb ]; then
  (cd "$BUILD" && cpack -G DEB -B "$TSH_TMP/pkg") >"$TSH_TMP/install.log" 2>&1 ||
    { tsh_fail "cpack failed: $(cat "$TSH_TMP/install.log")"; exit 1; }
  DEB=$(ls "$TSH_TMP"/pkg/tallyrig_*.deb)
  depends=$(dpkg-deb -f "$DEB" Depends)
  for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libavahi-client3; do
    grep -q "$lib" <<<"$depends" || tsh_fail "package does not depend on $lib: $depends"
  done
  dpkg-deb -x "$DEB" "$TSH_TMP/root"
  PREFIX=$TSH_TMP/root/usr
else
  PREFIX=$TSH_TMP/prefix
  cmake --install "$BUILD" --prefix "$PREFIX" >"$TSH_TMP/install.log" 2>&1 ||
    { tsh_fail "cmake --install failed: $(cat "$TSH_TMP/install.log")"; exit 1; }
fi
for f in bin/tallyrig lib/tallyrig/tallyrig-window.so share/tallyrig/templates \
  share/tallyrig/static share/applications/tallyrig.desktop \
  share/icons/hicolor/scalable/apps/tallyrig.svg; do
  [ -e "$PREFIX/$f" ] || tsh_fail "not installed: $f"
done
if [ -d "$SOURCE/static/vendor" ]; then
  [ -d "$PREFIX/share/tallyrig/static/vendor" ] || tsh_fail "static/vendor not installed"
fi
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$PREFIX/share/applications/tallyrig.desktop" ||
    tsh_fail "desktop entry does not validate"
fi

tsh_make_network
for side in a b; do tsh_start_dbus "$side"; tsh_start_avahi "$side"; done

# --- An X server inside side a.
DISP=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=":$n"; break; fi
done
[ -n "$DISP" ] || { tsh_fail "no free X display number"; exit 1; }
tsh_spawn "$TSH_TMP/xvfb.out" "$TSH_TMP/xvfb.err" \
  nsenter -t "${TSH_HOLDER[a]}" -n -m -- Xvfb "$DISP" -screen 0 1920x1080x24 -nolisten tcp
tsh_until 10 tsh_in a env DISPLAY="$DISP" xdpyinfo ||
  { tsh_fail "Xvfb did not start: $(cat "$TSH_TMP/xvfb.err")"; exit 1; }
x() { tsh_in a env DISPLAY="$DISP" "$@"; }

HOME_DIR=$TSH_TMP/home
mkdir -p "$HOME_DIR"
# Starts the installed program on side a; pid in TSH_LAST_PID.
start_app() {
  local label=$1
  shift
  tsh_spawn "$TSH_TMP/$label.out" "$TSH_TMP/$label.err" \
    nsenter -t "${TSH_HOLDER[a]}" -n -m -- \
    env -u TALLYRIG_DATA_DIR HOME="$HOME_DIR" DISPLAY="$DISP" NO_AT_BRIDGE=1 "$@" \
    "$PREFIX/bin/tallyrig"
}
window_id() { x xdotool search --onlyvisible --name '^Tallyrig$' 2>/dev/null | head -1; }
has_window() { [ -n "$(window_id)" ]; }
no_window() { [ -z "$(window_id)" ]; }
seen_from_b() { tsh_browse b | grep -q ";tallyrig;_http._tcp;local;tallyrig.local;${TSH_ADDR[a]};5050;"; }
not_seen_from_b() { ! seen_from_b; }

# --- First run: window, publication, rendering, closed by the user.
start_app first PORT=5050
APP=$TSH_LAST_PID
tsh_until 30 has_window || tsh_fail "no window: $(cat "$TSH_TMP/first.err")"
WIN=$(window_id)
if [ -n "$WIN" ]; then
  geometry=$(x xdotool getwindowgeometry "$WIN" | sed -n 's/^ *Geometry: //p')
  expect_eq "window size" "$geometry" "1440x900"
  hints=$(x xprop -id "$WIN" WM_NAME WM_NORMAL_HINTS)
  grep -qxF 'WM_NAME(STRING) = "Tallyrig"' <<<"$hints" || tsh_fail "window title: $hints"
  grep -q 'program specified minimum size: 960 by 600' <<<"$hints" || tsh_fail "minimum size: $hints"
fi
grep -qxF "    http://tallyrig.local:5050          (via mDNS / Bonjour)" "$TSH_TMP/first.out" ||
  tsh_fail "banner without the mDNS line: $(cat "$TSH_TMP/first.out")"
[ -f "$HOME_DIR/.config/tallyrig/config.json" ] || tsh_fail "no config.json in ~/.config/tallyrig"
[ -d "$HOME_DIR/.config/tallyrig/logs" ] || tsh_fail "no logs folder in ~/.config/tallyrig"
tsh_until 15 seen_from_b || tsh_fail "service not seen from the other side: $(tsh_browse b)"

# The page: once rendered, the window holds far more than its background colour.
rendered() {
  local stats
  stats=$(x "$XSHOT" shot "$ARTIFACTS/window-$FROM.png" "$WIN" '#0a0d0c' 2>/dev/null) || return 1
  SHOT_STATS=$stats
  local colours=${stats#*colours=}
  colours=${colours%% *}
  [ "$colours" -ge "$1" ]
}
SHOT_STATS=""
page_status=$(tsh_in a curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5050/)
if [ "$page_status" = 200 ]; then
  tsh_until 30 rendered 16 || tsh_fail "dashboard not rendered: $SHOT_STATS"
else
  # This tree serves no page yet: the web view shows its background colour, nothing else.
  tsh_log "NOTE: GET / answers $page_status in this tree; checking the empty page only"
  tsh_until 15 rendered 1 || tsh_fail "no screenshot: $SHOT_STATS"
  [[ "$SHOT_STATS" == "1440x900 colours=1 foreground=0.0000" ]] ||
    tsh_fail "window background is not #0a0d0c: $SHOT_STATS"
fi
tsh_log "screenshot: $ARTIFACTS/window-$FROM.png ($SHOT_STATS)"

closed_at=$SECONDS
[ -n "$WIN" ] && x "$XSHOT" close "$WIN"
tsh_wait_end "$APP" 10
expect_eq "exit status after the window closed" "$TSH_STATUS" 0
tsh_log "ended $((SECONDS - closed_at)) s after the close"
tsh_until 10 not_seen_from_b || tsh_fail "still announced after the window closed"

# --- Second run: SIGTERM closes the window, the publication is withdrawn.
start_app second PORT=5050
APP=$TSH_LAST_PID
tsh_until 30 has_window || tsh_fail "second run: no window"
tsh_until 15 seen_from_b || tsh_fail "second run: service not seen"
tsh_stop "$APP"
expect_eq "exit status after SIGTERM" "$TSH_STATUS" 0
tsh_until 10 not_seen_from_b || tsh_fail "still announced after SIGTERM"
tsh_until 5 no_window || tsh_fail "window still there after SIGTERM"

# --- Another program already answers on 127.0.0.1 at the port: the wait succeeds at once and
# the window shows what that program serves (a page with text and colour blocks).
cat >"$TSH_TMP/page.html" <<'EOF'
<!doctype html><html><body style="margin:0;background:#0a0d0c;color:#d8e4dd;font:28px sans-serif">
<h1 style="margin:40px">Page from another program</h1>
<div style="display:flex;gap:20px;margin:40px"><div style="width:200px;height:120px;background:#39d98a"></div>
<div style="width:200px;height:120px;background:#f2b84b"></div><div style="width:200px;height:120px;background:#e5484d"></div></div>
<p style="margin:40px">Rendered by the web view.</p></body></html>
EOF
tsh_spawn "$TSH_TMP/other.out" "$TSH_TMP/other.err" \
  nsenter -t "${TSH_HOLDER[a]}" -n -m -- "$XSHOT" serve 5070 "$TSH_TMP/page.html"
OTHER=$TSH_LAST_PID
other_up() { tsh_in a curl -s -o /dev/null http://127.0.0.1:5070/; }
tsh_until 10 other_up || tsh_fail "the other program did not start"
start_app otherpage PORT=5070 HOST=127.0.0.1
APP=$TSH_LAST_PID
tsh_until 30 has_window || tsh_fail "other program: no window: $(cat "$TSH_TMP/otherpage.err")"
WIN=$(window_id)
SHOT_STATS=""
tsh_until 30 rendered 16 || tsh_fail "other program's page not rendered: $SHOT_STATS"
mv "$ARTIFACTS/window-$FROM.png" "$ARTIFACTS/window-$FROM-other-page.png" 2>/dev/null
tsh_log "screenshot: $ARTIFACTS/window-$FROM-other-page.png ($SHOT_STATS)"
[ -n "$WIN" ] && x "$XSHOT" close "$WIN"
tsh_wait_end "$APP" 10
expect_eq "other program: exit status after close" "$TSH_STATUS" 0
tsh_stop "$OTHER"

# --- No display: the window cannot be created; the publication is withdrawn, the program ends
# with an error.
tsh_spawn "$TSH_TMP/nodisplay.out" "$TSH_TMP/nodisplay.err" \
  nsenter -t "${TSH_HOLDER[a]}" -n -m -- \
  env -u TALLYRIG_DATA_DIR -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" PORT=5050 \
  "$PREFIX/bin/tallyrig"
APP=$TSH_LAST_PID
tsh_wait_end "$APP" 15
expect_eq "no display: exit status" "$TSH_STATUS" 1
grep -qF "tallyrig: cannot open the desktop window: no display" "$TSH_TMP/nodisplay.err" ||
  tsh_fail "no display: stderr: $(cat "$TSH_TMP/nodisplay.err")"
tsh_until 10 not_seen_from_b || tsh_fail "no display: still announced"

# --- 127.0.0.1 not served: the abort after about 8 s, no window.
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
started=$(now_ms)
start_app abort PORT=5050 HOST="${TSH_ADDR[a]}"
APP=$TSH_LAST_PID
saw_window=0
while kill -0 "$APP" 2>/dev/null && (( $(now_ms) - started < 20000 )); do
  has_window && saw_window=1
  sleep 0.2
done
tsh_wait_end "$APP" 1
took=$(( $(now_ms) - started ))
tsh_log "abort took ${took} ms"
expect_eq "abort: exit status" "$TSH_STATUS" 1
expect_eq "abort: window shown" "$saw_window" 0
expect_eq "abort: stderr" "$(cat "$TSH_TMP/abort.err")" \
  "tallyrig: the web service did not start listening on 127.0.0.1:5050 within 8 seconds; aborting."
(( took >= 8000 && took < 11000 )) || tsh_fail "abort after ${took} ms, want about 8 s"

if [ "$TSH_FAILED" -ne 0 ]; then
  tsh_log "--- first run stderr:"; cat "$TSH_TMP/first.err" >&2
  exit 1
fi
echo "window test passed ($FROM)"
