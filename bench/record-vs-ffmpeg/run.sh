#!/usr/bin/env bash
# Real-stack recording cost: the helper (ORVO_PLATFORM=linux, display capture of the first
# 1920x1080 monitor with system audio, driven over stdin) against ffmpeg's x11grab + pulse with
# the same encoder settings (libx264 veryfast, 6 Mbit/s, 60-frame GOP, AAC 128 kbit/s), on the
# same X server and PulseAudio daemon, alternating the two, for a changing animation
# (orvo_animate, full screen) and a static screen.
# Prints per run: CPU seconds per recorded second, peak RSS, frames written; then medians and
# the helper/ffmpeg ratios. Runs itself under scripts/with-test-services.sh when no X display or
# PulseAudio server answers.
#   SECONDS_PER_RUN (10)  RUNS (3)  ORVO_HELPER_BIN (build/bin/OrvoHelper)  BENCH_MIC (0: no microphone)
#   REFERENCE_THREADS_LIKE_HELPER (0): 1 gives ffmpeg the helper's libx264 threading too (one frame
#   thread per core, lookahead on those threads) instead of its defaults.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! { xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1; }; then
  exec scripts/with-test-services.sh bash "$0" "$@"
fi
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
helper=${ORVO_HELPER_BIN:-build/bin/OrvoHelper}
animate=$(dirname "$helper")/orvo_animate
include_mic=$([ "${BENCH_MIC:-0}" = 1 ] && echo true || echo false)
reference_x264=()
[ "${REFERENCE_THREADS_LIKE_HELPER:-0}" = 1 ] && reference_x264=(-threads "$(nproc)" -x264-params sync-lookahead=0)
[ -x "$helper" ] && [ -x "$animate" ] || { echo "build OrvoHelper and orvo_animate first" >&2; exit 1; }
sink_monitor="$(pactl get-default-sink).monitor"
tmp=$(mktemp -d)
anim_pid=
cleanup() { [ -n "$anim_pid" ] && kill "$anim_pid" 2>/dev/null; rm -rf "$tmp"; }
mkfifo "$tmp/animate.in"
trap cleanup EXIT

cpu_of() { awk '{printf "%.2f %d\n", $1 + $2, $3}' "$1"; }
. bench/common/frames_of.sh
helper_run() {  # prints "cpu_s peak_kib frames distinct"
  python3 bench/common/drive_recording.py "$helper" "$tmp/helper.mp4" "$seconds" "$tmp/time" "$include_mic"
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/helper.mp4")"
}
ffmpeg_run() {
  /usr/bin/time -f "%U %S %M" -o "$tmp/time" ffmpeg -y -v error -nostdin \
    -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY+0,0" -f pulse -i "$sink_monitor" \
    -c:v libx264 -preset veryfast -b:v 6M -g 60 "${reference_x264[@]}" -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -ar 48000 \
    -t "$seconds" "$tmp/ffmpeg.mp4" >/dev/null 2>"$tmp/ffmpeg.log"
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/ffmpeg.mp4")"
}

declare -A cpu mem frames distinct
printf "%-8s %-8s %-4s %8s %12s %9s %7s %9s %s\n" content tool run cpu_s cpu_per_rec_s peak_MiB frames distinct load1
for content in changing static; do
  if [ "$content" = changing ]; then
    # The animation runs until its standard input (held open on fd 4) closes.
    "$animate" --geometry 0,0,1920,1080 cycle <"$tmp/animate.in" >/dev/null &
    anim_pid=$!
    exec 4>"$tmp/animate.in"
    sleep 1
  fi
  for i in $(seq "$runs"); do
    order="helper ffmpeg"
    [ $((i % 2)) = 0 ] && order="ffmpeg helper"
    for tool in $order; do
      read -r c m f d < <(${tool}_run)
      load=$(cut -d' ' -f1 /proc/loadavg)
      cpu[$content.$tool]+="$c "
      mem[$content.$tool]+="$m "
      frames[$content.$tool]+="$f "
      distinct[$content.$tool]+="$d "
      printf "%-8s %-8s %-4s %8s %12.3f %9.1f %7s %9s %s\n" "$content" "$tool" "$i" "$c" \
        "$(echo "$c / $seconds" | bc -l)" "$(echo "$m / 1024" | bc -l)" "$f" "$d" "$load"
    done
  done
  if [ -n "$anim_pid" ]; then exec 4>&-; wait "$anim_pid" || true; anim_pid=; fi
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo
printf "%-8s %16s %16s %10s %11s %11s %10s %10s %10s %10s %10s\n" content helper_cpu/rec_s ffmpeg_cpu/rec_s \
  cpu_ratio helper_MiB ffmpeg_MiB mem_ratio h_frames f_frames h_distinct f_distinct
for content in changing static; do
  hc=$(median <<<"${cpu[$content.helper]}"); fc=$(median <<<"${cpu[$content.ffmpeg]}")
  hm=$(median <<<"${mem[$content.helper]}"); fm=$(median <<<"${mem[$content.ffmpeg]}")
  hf=$(median <<<"${frames[$content.helper]}"); ff=$(median <<<"${frames[$content.ffmpeg]}")
  hd=$(median <<<"${distinct[$content.helper]}"); fd=$(median <<<"${distinct[$content.ffmpeg]}")
  printf "%-8s %16.3f %16.3f %10.2f %11.1f %11.1f %10.2f %10s %10s %10s %10s\n" "$content" \
    "$(echo "$hc / $seconds" | bc -l)" "$(echo "$fc / $seconds" | bc -l)" "$(echo "$hc / $fc" | bc -l)" \
    "$(echo "$hm / 1024" | bc -l)" "$(echo "$fm / 1024" | bc -l)" "$(echo "$hm / $fm" | bc -l)" "$hf" "$ff" "$hd" "$fd"
  if [ "$content" = changing ]; then
    printf "changing: CPU ms per distinct frame: helper %.1f, ffmpeg %.1f (ratio %.2f)\n" \
      "$(echo "1000 * $hc / $hd" | bc -l)" "$(echo "1000 * $fc / $fd" | bc -l)" "$(echo "($hc / $hd) / ($fc / $fd)" | bc -l)"
  fi
done
x264_options() { grep -a -o 'options: [ -~]*' "$1" | head -1 | tr ' ' '\n' | tail -n +2; }
echo "x264 options that differ (helper < > ffmpeg):"
{ diff <(x264_options "$tmp/helper.mp4") <(x264_options "$tmp/ffmpeg.mp4") || true; } | grep '^[<>]' || echo "  none"
echo "targets: changing cpu_ratio <= 0.9 with ~$((30 * seconds)) distinct helper frames, mem_ratio <= 0.5; static cpu_ratio <= 0.2"
