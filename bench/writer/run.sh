#!/usr/bin/env bash
# The movie writer against the ffmpeg command line: the same 300 raw 1080p BGRA frames and 10 s
# of f32le stereo audio, the same encoder settings (libx264 PRESET 4:2:0 at 6 Mbit/s with at most
# 60 frames per GOP, native AAC at 128 kbit/s, faststart). Runs alternate; reports the median CPU
# time (user+sys) and peak memory of each and their ratios, then a paced real-time run.
#   bench/writer/run.sh [BUILD_DIR=build] [RUNS=3] [--presets]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
RUNS=${2:-3}
SURVEY=${3:-}
PRESET=veryfast
BIN=$BUILD/bench/writer/writer_bench
[[ -x $BIN ]] || { echo "build writer_bench first: cmake --build $BUILD --target writer_bench" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/orvo-writer-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
"$BIN" generate frames.raw audio.raw 300 10
cat frames.raw audio.raw >/dev/null  # both runs read from the page cache

ffmpeg_args() {  # $1 preset, $2 output: sets FF to the ffmpeg command line
  FF=(ffmpeg -nostdin -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i frames.raw
    -f f32le -ar 48000 -ac 2 -i audio.raw
    -c:v libx264 -pix_fmt yuv420p -preset "$1" -b:v 6M -g 60 -c:a aac -b:a 128k -movflags +faststart "$2")
}
# "user sys maxrss_kB" of one run
measure() { /usr/bin/time -f "%U %S %M" -o time.txt "$@" >out.txt 2>log.txt || { cat log.txt >&2; exit 1; }; cat time.txt; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
options() { grep -o 'options: .*' | sed 's/options: //' | tr ' ' '\n'; }

# The x264 option strings must match, or the comparison is not like for like (ffmpeg picks
# yuv444p for BGRA input unless told yuv420p).
head -c $((1920 * 1080 * 4 * 10)) frames.raw >f10.raw
ffmpeg -nostdin -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i f10.raw -f f32le -ar 48000 -ac 2 -i audio.raw \
  -c:v libx264 -pix_fmt yuv420p -preset $PRESET -b:v 6M -g 60 -c:a aac -b:a 128k -movflags +faststart opt.mp4 2>&1 \
  | options >ff.opts
"$BIN" encode f10.raw audio.raw opt2.mp4 2>&1 | options >ours.opts
if diff -q ff.opts ours.opts >/dev/null; then echo "x264 options: identical"; else echo "x264 options differ:"; diff ff.opts ours.opts || true; fi

ffmpeg_args $PRESET ff.mp4
: >ours.txt
: >ff.txt
for i in $(seq "$RUNS"); do
  if ((i % 2)); then
    measure "$BIN" encode frames.raw audio.raw ours.mp4 >>ours.txt
    measure "${FF[@]}" >>ff.txt
  else
    measure "${FF[@]}" >>ff.txt
    measure "$BIN" encode frames.raw audio.raw ours.mp4 >>ours.txt
  fi
done
echo "runs (user sys maxrss_kB): ours"; sed 's/^/  /' ours.txt
echo "runs (user sys maxrss_kB): ffmpeg"; sed 's/^/  /' ff.txt
ours_cpu=$(awk '{print $1+$2}' ours.txt | median)
ff_cpu=$(awk '{print $1+$2}' ff.txt | median)
ours_rss=$(awk '{print $3}' ours.txt | median)
ff_rss=$(awk '{print $3}' ff.txt | median)
bitrate() { ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$1"; }
printf 'median CPU time: ours %.2f s, ffmpeg %.2f s, ratio %.3f (target <= 0.95)\n' \
  "$ours_cpu" "$ff_cpu" "$(echo "$ours_cpu $ff_cpu" | awk '{print $1/$2}')"
printf 'median max RSS:  ours %d MB, ffmpeg %d MB, ratio %.3f\n' \
  "$((ours_rss / 1024))" "$((ff_rss / 1024))" "$(echo "$ours_rss $ff_rss" | awk '{print $1/$2}')"
echo "video bit rate: ours $(bitrate ours.mp4), ffmpeg $(bitrate ff.mp4) (target 6000000)"

echo "real time, 30 frames per second into real-time inputs (load: $(cut -d' ' -f1-3 /proc/loadavg)):"
measure "$BIN" realtime frames.raw audio.raw rt.mp4 >/dev/null
sed 's/^/  /' out.txt
printf '  CPU %.2f s for 10 s of 1080p30: %.0f%% of two cores\n' "$(awk '{print $1+$2}' time.txt)" \
  "$(awk '{print ($1+$2)/10/2*100}' time.txt)"

if [[ $SURVEY == --presets ]]; then
  echo "x264 presets through ffmpeg on the same input (CPU user+sys for 10 s of video, bit rate):"
  for p in ultrafast superfast veryfast faster fast; do
    ffmpeg_args "$p" "p_$p.mp4"
    measure "${FF[@]}" >p.txt
    printf '  %-10s %6.2f s  %s bit/s\n' "$p" "$(awk '{print $1+$2}' p.txt)" "$(bitrate "p_$p.mp4")"
  done
fi
