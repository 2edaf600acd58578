#!/usr/bin/env bash
# Runs a command with an X server and a PulseAudio server: the user's own when they answer,
# otherwise private ones (Xvfb with two monitors, a PulseAudio daemon with a null sink as
# speakers and remapped sources as microphones) that are stopped afterwards.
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

if ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 3200x1080x24 +extension RANDR +extension MIT-SHM +extension DAMAGE +extension Composite \
      -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    break
  done
  export ORVO_TEST_PRIVATE_X=1
fi

if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$tmp/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=no --system=false -n \
    -L "module-native-protocol-unix" -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    -L "module-null-sink sink_name=mic1_src sink_properties=device.description=Mic1Source" \
    -L "module-null-sink sink_name=mic2_src sink_properties=device.description=Mic2Source" \
    -L "module-remap-source source_name=mic1 master=mic1_src.monitor source_properties=device.description=Test\\ Microphone" \
    -L "module-remap-source source_name=mic2 master=mic2_src.monitor source_properties=device.description=Second\\ Microphone" \
    --log-target=file:"$tmp/pulse.log" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink speakers >/dev/null 2>&1 || true
  pactl set-default-source mic1 >/dev/null 2>&1 || true
  PULSE_STARTED=1
  export ORVO_TEST_PRIVATE_PULSE=1
fi

"$@"
