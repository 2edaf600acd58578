#!/usr/bin/env bash
# Wayland recording cost: the helper (display capture through the ScreenCast portal and PipeWire,
# system audio through pipewire-pulse, driven over stdin) against GStreamer reading the same
# portal stream (pipewiresrc ! videoconvert ! x264enc speed-preset=veryfast bitrate=6000 !
# mp4mux, with the sink's monitor through pulsesrc and AAC 128 kbit/s), 1080p30, alternating the
# two, while orvo_wl_animate changes the whole screen 30 times a second.
# Prints per run: CPU seconds, peak RSS, frames and distinct frames; then medians, the worst
# pair and the helper/GStreamer ratios. Runs itself under scripts/with-test-services.sh --wayland
# when not already inside that stack.
#   SECONDS_PER_RUN (10)  RUNS (3)  ORVO_HELPER_BIN (build/bin/OrvoHelper)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${ORVO_TEST_WAYLAND:-}" ]; then
  exec scripts/with-test-services.sh --wayland bash "$0" "$@"
fi
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
helper=${ORVO_HELPER_BIN:-build/bin/OrvoHelper}
bin=$(dirname "$helper")
[ -x "$helper" ] && [ -x "$bin/orvo_wl_animate" ] && [ -x "$bin/orvo_portal_cast" ] ||
  { echo "build OrvoHelper, orvo_wl_animate and orvo_portal_cast first" >&2; exit 1; }
sink_monitor="$(pactl get-default-sink).monitor"
tmp=$(mktemp -d)
anim_pid=
cleanup() { [ -n "$anim_pid" ] && kill "$anim_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkfifo "$tmp/animate.in"
"$bin/orvo_wl_animate" --fps 30 <"$tmp/animate.in" >/dev/null &
anim_pid=$!
exec 4>"$tmp/animate.in"
sleep 1

cpu_of() { awk '{printf "%.2f %d\n", $1 + $2, $3}' "$1"; }
. bench/common/frames_of.sh
helper_run() {  # prints "cpu_s peak_kib frames distinct"
  python3 bench/common/drive_recording.py "$helper" "$tmp/helper.mp4" "$seconds" "$tmp/time" false
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/helper.mp4")"
}
gst_run() {
  timeout -s INT "$seconds" "$bin/orvo_portal_cast" /usr/bin/time -f "%U %S %M" -o "$tmp/time" \
    gst-launch-1.0 -q -e pipewiresrc fd={fd} path={node} always-copy=true ! videoconvert ! \
      x264enc speed-preset=veryfast bitrate=6000 key-int-max=60 ! h264parse ! mp4mux name=mux ! \
      filesink location="$tmp/gst.mp4" \
      pulsesrc device="$sink_monitor" ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! \
      avenc_aac bitrate=128000 ! mux. >"$tmp/gst.log" 2>&1 || true
  [ -s "$tmp/gst.mp4" ] || { cat "$tmp/gst.log" >&2; exit 1; }
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/gst.mp4")"
}

# The first helper run answers the chooser and keeps the token that every later session uses.
python3 bench/common/drive_recording.py "$helper" "$tmp/warmup.mp4" 2 "$tmp/time" false

declare -A cpu mem frames distinct
printf "%-10s %-4s %8s %9s %7s %9s %s\n" tool run cpu_s peak_MiB frames distinct load1
for i in $(seq "$runs"); do
  order="helper gst"
  [ $((i % 2)) = 0 ] && order="gst helper"
  for tool in $order; do
    read -r c m f d < <(${tool}_run)
    cpu[$tool]+="$c "; mem[$tool]+="$m "; frames[$tool]+="$f "; distinct[$tool]+="$d "
    printf "%-10s %-4s %8s %9.1f %7s %9s %s\n" "$tool" "$i" "$c" "$(echo "$m / 1024" | bc -l)" "$f" "$d" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
per_distinct() { paste -d' ' <(tr ' ' '\n' <<<"$1" | grep -v '^$') <(tr ' ' '\n' <<<"$2" | grep -v '^$') |
  awk '{printf "%f ", ($2 > 0) ? 1000 * $1 / $2 : 1e9}'; }
hpd=$(per_distinct "${cpu[helper]}" "${distinct[helper]}"); gpd=$(per_distinct "${cpu[gst]}" "${distinct[gst]}")
# Worst pair: the run pair where the helper's CPU per distinct frame is highest against GStreamer's.
worst=$(paste -d' ' <(tr ' ' '\n' <<<"$hpd" | grep -v '^$') <(tr ' ' '\n' <<<"$gpd" | grep -v '^$') |
  awk '{r = $1 / $2; if (r > w) w = r} END {printf "%.2f", w}')
hc=$(median <<<"$hpd"); gc=$(median <<<"$gpd")
hm=$(median <<<"${mem[helper]}"); gm=$(median <<<"${mem[gst]}")
hd=$(median <<<"${distinct[helper]}"); gd=$(median <<<"${distinct[gst]}")
echo
printf "CPU ms per distinct frame: helper %.1f, GStreamer %.1f: ratio %.2f (median), %s (worst pair)\n" \
  "$hc" "$gc" "$(echo "$hc / $gc" | bc -l)" "$worst"
printf "distinct frames (median): helper %s, GStreamer %s\n" "$hd" "$gd"
printf "peak memory (median): helper %.1f MiB, GStreamer %.1f MiB: ratio %.2f\n" \
  "$(echo "$hm / 1024" | bc -l)" "$(echo "$gm / 1024" | bc -l)" "$(echo "$hm / $gm" | bc -l)"
echo "targets: CPU per distinct frame ratio <= 0.9, distinct frames >= GStreamer's, memory ratio <= 0.75"
