#!/usr/bin/env bash
# Runs a command with an X server and a PulseAudio server: the user's own when they answer,
# otherwise private ones that are stopped afterwards:
#   Xvfb with a 3200x1080 screen split into two RandR monitors, "VIRTUAL-1" 1920x1080 (primary)
#   and "VIRTUAL-2" 1280x1024 to its right;
#   a PulseAudio daemon with a null sink "speakers" (the default sink) and two microphones,
#   "mic1" (default source, 44.1 kHz stereo) and "mic2" (48 kHz mono), each remapped from the
#   monitor of its own null sink (mic1_src, mic2_src) so a test can play into a microphone.
# Works as root without a session: the daemon gets a private XDG_RUNTIME_DIR.
set -uo pipefail
cd "$(dirname "$0")/.."

pids=()
tmp=$(mktemp -d /tmp/orvo-services.XXXXXX)
cleanup() {
  if [ -n "${PULSE_STARTED:-}" ]; then pactl exit >/dev/null 2>&1 || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "with-test-services: $*" >&2; for f in "$tmp"/*.log; do [ -s "$f" ] && sed 's/^/  /' "$f" >&2; done; exit 1; }

# --wayland: a private Wayland desktop instead, with no X server: a session bus of its own,
# PipeWire with WirePlumber and pipewire-pulse (the same speakers and microphones as above),
# mutter headless with one 1920x1080 virtual monitor, xdg-desktop-portal with the GNOME backend,
# and a watcher that answers the ScreenCast chooser through mutter's remote-desktop input
# (ORVO_TEST_CHOOSER=first|cancel, see scripts/wayland_chooser.py). Everything runs in its own
# runtime folder and is stopped afterwards; nothing of another session is touched.
if [ "${1:-}" = "--wayland" ]; then
  shift
  unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR="$tmp/runtime" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
  export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
  for t in dbus-daemon pipewire wireplumber pipewire-pulse mutter dbus-monitor gdbus; do
    command -v "$t" >/dev/null || fail "$t is not installed (scripts/install-deps.sh)"
  done
  [ -x /usr/libexec/xdg-desktop-portal ] && [ -x /usr/libexec/xdg-desktop-portal-gnome ] || fail "xdg-desktop-portal(-gnome) is not installed"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$tmp/dbus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.1; done
  [ -S "$XDG_RUNTIME_DIR/bus" ] || fail "dbus-daemon did not start"
  waitfor() {  # waitfor SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds
    local n=$(( $1 * 10 )) what=$2; shift 2
    for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    fail "$what"
  }
  pipewire >"$tmp/pipewire.log" 2>&1 & pids+=($!)
  waitfor 10 "pipewire did not start" test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >"$tmp/wireplumber.log" 2>&1 & pids+=($!)
  pipewire-pulse >"$tmp/pipewire-pulse.log" 2>&1 & pids+=($!)
  waitfor 10 "pipewire-pulse did not answer" pactl info
  load() { pactl load-module "$@" >/dev/null || fail "pactl load-module $*"; }
  load module-null-sink sink_name=speakers "sink_properties=device.description=Speakers"
  load module-null-sink sink_name=mic1_src rate=44100 channels=2 "sink_properties=device.description=Mic1Source"
  load module-null-sink sink_name=mic2_src rate=48000 channels=1 "sink_properties=device.description=Mic2Source"
  load module-remap-source source_name=mic1 master=mic1_src.monitor "source_properties=device.description=TestMicrophone"
  load module-remap-source source_name=mic2 master=mic2_src.monitor "source_properties=device.description=SecondMicrophone"
  waitfor 10 "the test sinks and sources did not appear" bash -c 'pactl list short sources | grep -q "^[0-9]*\smic2\s"'
  pactl set-default-sink speakers || fail "cannot set the default sink"
  pactl set-default-source mic1 || fail "cannot set the default source"
  export ORVO_TEST_PRIVATE_PULSE=1
  export WAYLAND_DISPLAY=orvo-wayland-0 XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
  # ORVO_TEST_COMPOSITOR=gnome-shell: the whole GNOME Shell on the same mutter, for what only
  # the shell serves (the window list the portal's window chooser shows, the Screenshot portal).
  compositor=${ORVO_TEST_COMPOSITOR:-mutter}
  case "$compositor" in mutter|gnome-shell) ;; *) fail "ORVO_TEST_COMPOSITOR is mutter or gnome-shell" ;; esac
  command -v "$compositor" >/dev/null || fail "$compositor is not installed (scripts/install-deps.sh)"
  if [ "$compositor" = gnome-shell ]; then
    # The shell also talks to the system bus (login manager, devices): a private bus of its own
    # stands in for it, with none of the machine's services on it.
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus"
    dbus-daemon --session --nofork --nopidfile --address="$DBUS_SYSTEM_BUS_ADDRESS" >"$tmp/dbus-system.log" 2>&1 &
    pids+=($!)
    waitfor 5 "the private system bus did not start" test -S "$XDG_RUNTIME_DIR/system_bus"
  fi
  "$compositor" --headless --wayland --no-x11 --wayland-display "$WAYLAND_DISPLAY" --virtual-monitor 1920x1080 \
    >"$tmp/mutter.log" 2>&1 & pids+=($!)
  export ORVO_TEST_MUTTER_PID=$!
  waitfor 20 "mutter did not start" test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  waitfor 20 "mutter's remote desktop did not appear" gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop --object-path /org/gnome/Mutter/RemoteDesktop
  GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gnome >"$tmp/portal-gnome.log" 2>&1 & pids+=($!)
  waitfor 20 "xdg-desktop-portal-gnome did not start" gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.gnome --object-path /org/freedesktop/portal/desktop
  /usr/libexec/xdg-desktop-portal -r >"$tmp/portal.log" 2>&1 & pids+=($!)
  waitfor 20 "xdg-desktop-portal has no ScreenCast" bash -c 'gdbus introspect --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop | grep -q portal.ScreenCast'
  export ORVO_TEST_CHOOSER_LOG="${ORVO_TEST_CHOOSER_LOG:-$tmp/chooser.log}" ORVO_TEST_CHOOSER_FILE="$XDG_RUNTIME_DIR/orvo-test-chooser"
  [ -x "${ORVO_TEST_POINTER_BIN:-build/bin/orvo_wl_pointer}" ] || fail "build orvo_wl_pointer first (the chooser is answered through it)"
  # The shell's top bar puts the chooser this much lower than mutter alone does.
  [ "$compositor" = gnome-shell ] && export ORVO_TEST_CHOOSER_DY=16
  python3 scripts/wayland_chooser.py >"$tmp/chooser-watch.log" 2>&1 & pids+=($!)
  waitfor 10 "the chooser watcher did not start" grep -q ready "$tmp/chooser-watch.log"
  if [ "$compositor" = gnome-shell ]; then
    # The shell starts in its overview, where a new window does not come to the front: Escape
    # leaves it, as a user would.
    printf 'key 65307\n' | "${ORVO_TEST_POINTER_BIN:-build/bin/orvo_wl_pointer}" >/dev/null || fail "cannot leave the overview"
  fi
  export ORVO_TEST_WAYLAND=1 ORVO_TEST_SERVICES_LOGS="$tmp"
  "$@"
  exit $?
fi

if ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
  started=
  for n in $(seq 90 120); do
    { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
    # -noreset: the monitors below live in the server and must survive xrandr disconnecting.
    Xvfb ":$n" -screen 0 3200x1080x24 -noreset -nolisten tcp \
      +extension RANDR +extension MIT-SHM +extension DAMAGE +extension Composite \
      >"$tmp/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start on $DISPLAY"
    started=1
    break
  done
  [ -n "$started" ] || fail "no free X display number"
  # The first monitor takes over the screen's only output; the second has none of its own.
  xrandr --setmonitor '*VIRTUAL-1' 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || fail "xrandr --setmonitor failed"
  xrandr --setmonitor VIRTUAL-2 1280/338x1024/271+1920+0 none >/dev/null 2>&1 || fail "xrandr --setmonitor failed"
  [ "$(xrandr --listmonitors | head -1)" = "Monitors: 2" ] || fail "expected two monitors: $(xrandr --listmonitors)"
  export ORVO_TEST_PRIVATE_X=1
fi

if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$tmp/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  # -n: no default script, so no hardware probing and no session modules; --system=false keeps
  # a root daemon in per-user mode (with a warning) inside the private runtime directory.
  HOME="$tmp" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=no --system=false -n \
    -L module-native-protocol-unix \
    --log-target=file:"$tmp/pulse.log" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"
  PULSE_STARTED=1
  load() { pactl load-module "$@" >/dev/null || fail "pactl load-module $*"; }
  load module-null-sink sink_name=speakers "sink_properties=device.description=Speakers"
  load module-null-sink sink_name=mic1_src rate=44100 channels=2 "sink_properties=device.description=Mic1Source"
  load module-null-sink sink_name=mic2_src rate=48000 channels=1 "sink_properties=device.description=Mic2Source"
  load module-remap-source source_name=mic1 master=mic1_src.monitor \
    "source_properties='device.description=\"Test Microphone\"'"
  load module-remap-source source_name=mic2 master=mic2_src.monitor \
    "source_properties='device.description=\"Second Microphone\"'"
  pactl set-default-sink speakers || fail "cannot set the default sink"
  pactl set-default-source mic1 || fail "cannot set the default source"
  export ORVO_TEST_PRIVATE_PULSE=1
fi

"$@"
