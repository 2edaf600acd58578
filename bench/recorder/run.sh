#!/usr/bin/env bash
# CPU seconds per recorded second and peak memory of a 1080p30 synthetic recording with
# microphone and system audio, against ffmpeg encoding generated 1080p30 video and a tone in
# real time with the same encoder settings. Alternates the two runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
helper=${ORVO_HELPER_BIN:-build/bin/OrvoHelper}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/scene.json" <<'JSON'
{"mainDisplay": 1,
 "displays": [{"id": 1, "width": 1920, "height": 1080, "frame": [0, 0, 1920, 1080]}],
 "audioInputs": [{"uid": "mic", "name": "Mic", "default": true}],
 "capture": {"systemTone": {"frequency": 440, "amplitude": 0.25}},
 "microphone": {"tone": {"frequency": 1000, "amplitude": 0.25}}}
JSON
measure() {  # prints "cpu_seconds max_rss_kib"
  /usr/bin/time -f "%U %S %M" -o "$tmp/time" "$@" >/dev/null 2>&1
  awk '{printf "%.2f %d\n", $1 + $2, $3}' "$tmp/time"
}
helper_run() {
  { echo "{\"cmd\":\"start\",\"outfile\":\"$tmp/helper.mp4\"}"; sleep "$seconds"; echo '{"cmd":"stop"}'; sleep 3;
    echo '{"cmd":"shutdown"}'; } |
    ORVO_PLATFORM=synthetic ORVO_SCENE="$tmp/scene.json" measure "$helper"
}
ffmpeg_run() {
  measure ffmpeg -y -v error -re -f lavfi -i "testsrc2=size=1920x1080:rate=30" -re -f lavfi -i "sine=f=440:r=48000" \
    -t "$seconds" -c:v libx264 -preset veryfast -b:v 6M -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 "$tmp/ffmpeg.mp4"
}
printf "%-8s %-4s %12s %14s %10s\n" tool run cpu_s cpu_per_rec_s peak_MiB
for i in $(seq "$runs"); do
  read -r hc hm < <(helper_run)
  frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$tmp/helper.mp4")
  printf "%-8s %-4s %12s %14.3f %10.1f  frames=%s\n" helper "$i" "$hc" "$(echo "$hc / $seconds" | bc -l)" "$(echo "$hm / 1024" | bc -l)" "$frames"
  read -r fc fm < <(ffmpeg_run)
  printf "%-8s %-4s %12s %14.3f %10.1f\n" ffmpeg "$i" "$fc" "$(echo "$fc / $seconds" | bc -l)" "$(echo "$fm / 1024" | bc -l)"
done
