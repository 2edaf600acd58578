#!/usr/bin/env bash
# Live streaming on the real stack: the helper (ORVO_PLATFORM=linux) recording the first 1920x1080
# monitor with system audio at 30 fps while streaming in mode "both" (WebSocket JPEG preview plus
# 2 s HLS segments uploaded by PUT, both to one local peer), against ffmpeg's x11grab + pulse
# writing the same recording and the same 2 s MP4 segments in one process (libx264 veryfast: the
# recording at 6 Mbit/s with a 60-frame GOP, the segments H.264 High at 4 Mbit/s with a key frame
# at each cut; AAC 48 kHz stereo), and against the helper recording alone (what an undisturbed
# recording keeps on this machine). Same X server, same animation, runs alternated.
# Prints per run: CPU seconds (user+sys), frames in the recording, distinct frames among them; then
# medians, worst cases and the CPU per distinct frame against ffmpeg's.
# Runs itself under scripts/with-test-services.sh when no X display or PulseAudio server answers.
#   SECONDS_PER_RUN (10)  RUNS (3)  ORVO_HELPER_BIN (build/bin/OrvoHelper)
#   STREAM_MODE (both): "hls" or "websocket" streams with one streamer only, to see what each costs
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! { xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1; }; then
  exec scripts/with-test-services.sh bash "$0" "$@"
fi
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
helper=$(realpath "${ORVO_HELPER_BIN:-build/bin/OrvoHelper}")
animate=$(dirname "$helper")/orvo_animate
peers=$(realpath tests/streaming/peers)
[ -x "$helper" ] && [ -x "$animate" ] || { echo "build OrvoHelper and orvo_animate first" >&2; exit 1; }
sink_monitor="$(pactl get-default-sink).monitor"
tmp=$(mktemp -d /tmp/orvo-stream-real.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
export XDG_DATA_HOME=$tmp/data

. bench/common/stream_peer.sh
start_stream_peer
mkfifo "$tmp/animate.in"

cpu_of() { awk '{printf "%.2f\n", $1 + $2}' "$1"; }
. bench/common/frames_of.sh
record_run() {  # the helper recording alone
  python3 bench/common/drive_recording.py "$helper" "$tmp/record.mp4" "$seconds" "$tmp/time" -
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/record.mp4")"
}
stream_run() {  # the helper recording and streaming
  python3 bench/common/drive_recording.py "$helper" "$tmp/stream.mp4" "$seconds" "$tmp/time" - "$stream_url" "${STREAM_MODE:-both}"
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/stream.mp4")"
}
ffmpeg_run() {
  rm -f "$tmp"/seg_*.mp4
  /usr/bin/time -f "%U %S %M" -o "$tmp/time" ffmpeg -y -v error -nostdin \
    -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY+0,0" -f pulse -i "$sink_monitor" \
    -map 0:v -map 1:a -c:v libx264 -preset veryfast -b:v 6M -g 60 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ac 2 -ar 48000 -t "$seconds" -movflags +faststart "$tmp/ffmpeg.mp4" \
    -map 0:v -map 1:a -c:v libx264 -preset veryfast -b:v 4M -profile:v high -pix_fmt yuv420p \
    -force_key_frames 'expr:gte(t,n_forced*2)' -c:a aac -ac 2 -ar 48000 -t "$seconds" \
    -f segment -segment_time 2 -reset_timestamps 1 -segment_format mp4 \
    -segment_format_options movflags=+faststart "$tmp/seg_%05d.mp4" >/dev/null 2>"$tmp/ffmpeg.log"
  echo "$(cpu_of "$tmp/time") $(frames_of "$tmp/ffmpeg.mp4")"
}

"$animate" --geometry 0,0,1920,1080 cycle <"$tmp/animate.in" >/dev/null &
pids+=($!)
exec 4>"$tmp/animate.in"
sleep 1

declare -A cpu frames distinct
printf "%-7s %-4s %7s %7s %9s %s\n" tool run cpu_s frames distinct load1
for i in $(seq "$runs"); do
  order="record stream ffmpeg"
  [ $((i % 2)) = 0 ] && order="ffmpeg stream record"
  for tool in $order; do
    read -r c f d < <(${tool}_run)
    cpu[$tool]+="$c "; frames[$tool]+="$f "; distinct[$tool]+="$d "
    printf "%-7s %-4s %7s %7s %9s %s\n" "$tool" "$i" "$c" "$f" "$d" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
exec 4>&-

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
worst_max() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }
worst_min() { tr ' ' '\n' | grep -v '^$' | sort -g | head -1; }
echo
for tool in record stream ffmpeg; do
  printf "%-7s cpu median %6.2f s (worst %6.2f)  distinct median %s (worst %s) of %d  ms/distinct frame %.1f\n" \
    "$tool" "$(median <<<"${cpu[$tool]}")" "$(worst_max <<<"${cpu[$tool]}")" "$(median <<<"${distinct[$tool]}")" \
    "$(worst_min <<<"${distinct[$tool]}")" $((seconds * 30)) \
    "$(echo "1000 * $(median <<<"${cpu[$tool]}") / $(median <<<"${distinct[$tool]}")" | bc -l)"
done
sc=$(median <<<"${cpu[stream]}"); sd=$(median <<<"${distinct[stream]}")
fc=$(median <<<"${cpu[ffmpeg]}"); fd=$(median <<<"${distinct[ffmpeg]}")
rd=$(median <<<"${distinct[record]}")
printf "stream/ffmpeg CPU per distinct frame: %.2f (target <= 0.7)\n" "$(echo "($sc / $sd) / ($fc / $fd)" | bc -l)"
printf "stream/record distinct frames: %.2f (target >= 0.95)\n" "$(echo "$sd / $rd" | bc -l)"
echo "segments uploaded: $(grep -c '"path": "/live/segment' "$tmp/peer.jsonl" || true)," \
  "preview messages: $(grep -c '"event": "message"' "$tmp/peer.jsonl" || true)"
