#!/usr/bin/env bash
# Live streaming at 1080p30 in real time, three ways on the same 300 raw BGRA frames (moving,
# noisy content, so every frame costs the encoders their whole budget), alternating:
#   record  the recording alone (movie writer at the recorder's settings: libx264 veryfast,
#           6 Mbit/s, 60-frame GOP), fed from a pool of 8 capture buffers at 30 fps;
#   stream  the same recording plus the HLS segment manager (2 s segments, H.264 High 4 Mbit/s,
#           uploaded by PUT to a local HTTP peer) and the WebSocket preview (JPEG to a local peer);
#   ffmpeg  ffmpeg reading the frames from a pipe paced at 30 fps and writing the same recording
#           and 2 s MP4 segments (key frame forced at each cut) at the same settings.
# Prints per run: CPU seconds (user+sys), frames in the recording, and for ours the frames the
# capture pool had to skip; then medians, worst cases and ratios.
#   bench/streaming/run.sh [BUILD_DIR=build] [RUNS=3] [SECONDS=10]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
RUNS=${2:-3}
SECONDS_PER_RUN=${3:-10}
BIN=$BUILD/bench/streaming/streaming_bench
GEN=$BUILD/bench/writer/writer_bench
PEERS=$(realpath "$(dirname "$0")/../../tests/streaming/peers")
[[ -x $BIN && -x $GEN ]] || { echo "build streaming_bench and writer_bench first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/orvo-streaming-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT
cd "$WORK"
"$GEN" generate frames.raw audio.raw 300 10 >/dev/null
cat frames.raw >/dev/null

# Peers: their standard input stays open on fds 5 and 6 until the script ends.
mkfifo http.in ws.in
python3 "$PEERS/http_put_peer.py" --record http.jsonl <http.in >http.out 2>/dev/null & pids+=($!)
exec 5>http.in
python3 "$PEERS/websocket_peer.py" --record ws.jsonl <ws.in >ws.out 2>/dev/null & pids+=($!)
exec 6>ws.in
for f in http.out ws.out; do until grep -q '^port' "$f" 2>/dev/null; do sleep 0.1; done; done
HTTP_URL="http://127.0.0.1:$(awk '/^port/{print $2}' http.out)/live"
WS_URL="ws://127.0.0.1:$(awk '/^port/{print $2}' ws.out)/preview"
export XDG_DATA_HOME=$WORK/data

frames_in() { ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
cpu_of() { awk '{printf "%.2f", $1 + $2}' time.txt; }

run_record() { /usr/bin/time -f "%U %S" -o time.txt "$BIN" record frames.raw rec.mp4 "$SECONDS_PER_RUN" >out.txt
  echo "$(cpu_of) $(frames_in rec.mp4) $(awk '{print $6}' out.txt)"; }
run_stream() { /usr/bin/time -f "%U %S" -o time.txt "$BIN" stream frames.raw rec.mp4 "$SECONDS_PER_RUN" "$HTTP_URL" "$WS_URL" >out.txt
  echo "$(cpu_of) $(frames_in rec.mp4) $(awk '{print $6}' out.txt)"; }
run_ffmpeg() {
  rm -f seg_*.mp4
  "$BIN" feed frames.raw "$SECONDS_PER_RUN" | /usr/bin/time -f "%U %S" -o time.txt ffmpeg -v error -y \
    -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i pipe:0 \
    -map 0:v -c:v libx264 -pix_fmt yuv420p -preset veryfast -b:v 6M -g 60 -movflags +faststart ff.mp4 \
    -map 0:v -c:v libx264 -pix_fmt yuv420p -preset veryfast -b:v 4M -profile:v high \
    -force_key_frames 'expr:gte(t,n_forced*2)' -f segment -segment_time 2 -reset_timestamps 1 \
    -segment_format mp4 -segment_format_options movflags=+faststart seg_%05d.mp4 2>ff.log
  echo "$(cpu_of) $(frames_in ff.mp4) 0"; }

declare -A cpu frames misses
printf "%-7s %-4s %7s %7s %12s %s\n" tool run cpu_s frames pool_misses load1
for i in $(seq "$RUNS"); do
  order="record stream ffmpeg"
  ((i % 2 == 0)) && order="ffmpeg stream record"
  for tool in $order; do
    read -r c f m < <("run_$tool")
    cpu[$tool]+="$c "; frames[$tool]+="$f "; misses[$tool]+="$m "
    printf "%-7s %-4s %7s %7s %12s %s\n" "$tool" "$i" "$c" "$f" "$m" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
worst_max() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }
worst_min() { tr ' ' '\n' | grep -v '^$' | sort -g | head -1; }
echo
offered=$((SECONDS_PER_RUN * 30))
for tool in record stream ffmpeg; do
  printf "%-7s median cpu %6.2f s (worst %6.2f)  frames median %s (worst %s) of %d  ms/frame %.1f\n" "$tool" \
    "$(median <<<"${cpu[$tool]}")" "$(worst_max <<<"${cpu[$tool]}")" "$(median <<<"${frames[$tool]}")" \
    "$(worst_min <<<"${frames[$tool]}")" "$offered" \
    "$(echo "1000 * $(median <<<"${cpu[$tool]}") / $(median <<<"${frames[$tool]}")" | bc -l)"
done
sc=$(median <<<"${cpu[stream]}"); sf=$(median <<<"${frames[stream]}")
fc=$(median <<<"${cpu[ffmpeg]}"); ff=$(median <<<"${frames[ffmpeg]}")
printf "stream/ffmpeg CPU per recorded frame: %.2f (target <= 0.9)\n" "$(echo "($sc / $sf) / ($fc / $ff)" | bc -l)"
echo "segments uploaded: $(grep -c '"method": "PUT", "path": "/live/segment' http.jsonl || true), preview messages: $(grep -c '"event": "message"' ws.jsonl || true)"
