#!/usr/bin/env bash
# Memory and threads of a long live stream on the real stack: the helper (ORVO_PLATFORM=linux)
# recording the first 1920x1080 monitor at 30 fps with system audio, once streaming in mode "both"
# (2 s HLS segments PUT to a healthy local peer plus the WebSocket JPEG preview to the same peer)
# and once alone (the reference), runs alternated. The helper's resident memory and thread count
# are sampled each second.
# Prints per run: peak resident memory, mean of the first and of the last minute (or third, for
# runs under three minutes), threads at the first segment's end and at the end; then the ratios
# the live stream is held to: peak with streaming / peak without, last minute / first minute.
# Runs itself under scripts/with-test-services.sh when no X display or PulseAudio server answers.
#   SECONDS_PER_RUN (180)  RUNS (1)  ORVO_HELPER_BIN (build/bin/OrvoHelper)  KEEP_SAMPLES (a folder)
#   STREAM_MODE (both): "hls" or "websocket" to see one streamer alone
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! { xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1; }; then
  exec scripts/with-test-services.sh bash "$0" "$@"
fi
seconds=${SECONDS_PER_RUN:-180}
runs=${RUNS:-1}
helper=$(realpath "${ORVO_HELPER_BIN:-build/bin/OrvoHelper}")
animate=$(dirname "$helper")/orvo_animate
peers=$(realpath tests/streaming/peers)
[ -x "$helper" ] && [ -x "$animate" ] || { echo "build OrvoHelper and orvo_animate first" >&2; exit 1; }
tmp=$(mktemp -d /tmp/orvo-stream-memory.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
export XDG_DATA_HOME=$tmp/data

. bench/common/stream_peer.sh
start_stream_peer
mkfifo "$tmp/animate.in"

"$animate" --geometry 0,0,1920,1080 cycle <"$tmp/animate.in" >/dev/null &
pids+=($!)
exec 4>"$tmp/animate.in"
sleep 1

# One line from a samples file: peak_MiB first_MiB last_MiB threads_after_first_segment threads_end
summarize() {
  awk -v n="$seconds" '
    { rss[$1] = $2; thr[$1] = $3; if ($2 > peak) peak = $2; last = $1 }
    END {
      w = (n >= 180) ? 60 : int(n / 3); if (w < 1) w = 1
      for (s = 1; s <= w; s++) first += rss[s]
      for (s = last - w + 1; s <= last; s++) tail += rss[s]
      printf "%.0f %.0f %.0f %d %d\n", peak / 1024, first / w / 1024, tail / w / 1024, thr[3], thr[last]
    }' "$1"
}

declare -A peak firstm lastm
printf "%-7s %-4s %9s %13s %12s %12s %s\n" mode run peak_MiB first_MiB last_MiB threads load1
for i in $(seq "$runs"); do
  order="record stream"
  [ $((i % 2)) = 0 ] && order="stream record"
  for mode in $order; do
    rm -rf "$tmp/data"
    if [ "$mode" = stream ]; then
      ORVO_SAMPLE_FILE="$tmp/$mode.$i.samples" python3 bench/common/drive_recording.py "$helper" "$tmp/$mode.mp4" \
        "$seconds" "$tmp/time" - "$stream_url" "${STREAM_MODE:-both}"
    else
      ORVO_SAMPLE_FILE="$tmp/$mode.$i.samples" python3 bench/common/drive_recording.py "$helper" "$tmp/$mode.mp4" \
        "$seconds" "$tmp/time" -
    fi
    read -r p f l t3 tend < <(summarize "$tmp/$mode.$i.samples")
    peak[$mode]+="$p "; firstm[$mode]+="$f "; lastm[$mode]+="$l "
    printf "%-7s %-4s %9s %13s %12s %12s %s\n" "$mode" "$i" "$p" "$f" "$l" "$t3->$tend" "$(cut -d' ' -f1 /proc/loadavg)"
    [ -n "${KEEP_SAMPLES:-}" ] && mkdir -p "$KEEP_SAMPLES" && cp "$tmp/$mode.$i.samples" "$KEEP_SAMPLES/"
  done
done
exec 4>&-

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo
sp=$(median <<<"${peak[stream]}"); rp=$(median <<<"${peak[record]}")
printf "peak with streaming / without: %.2f (%s MiB / %s MiB; target <= 1.5)\n" "$(echo "$sp / $rp" | bc -l)" "$sp" "$rp"
for mode in stream record; do
  printf "%-7s last minute / first minute: %.2f\n" "$mode" \
    "$(echo "$(median <<<"${lastm[$mode]}") / $(median <<<"${firstm[$mode]}")" | bc -l)"
done
echo "segments uploaded: $(grep -c '"path": "/live/segment' "$tmp/peer.jsonl" || true)"
