#!/usr/bin/env bash
# Crash-safe writing against plain writing, and the stop-time rewrite against ffmpeg's own.
#  1. CPU time (user+sys) of the writer_bench input (10 s of 1080p30 screen content with stereo
#     audio) written plain and crash-safe: fragments while writing and the rewrite at the finish
#     both count. Runs alternate; medians, worst cases and the ratio (target <= 1.02).
#  2. The stop-time rewrite of a 10-minute fragmented recording (the 10 s above looped by stream
#     copy into the writer's fragment layout): ours against `ffmpeg -c copy -movflags +faststart`
#     of the same file. Wall and CPU time, alternated; medians, worst cases, ratios. Ours also
#     syncs the new file to disk before the rename; ffmpeg does not.
#   bench/writer/crash_safe.sh [BUILD_DIR=build] [RUNS=5]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
RUNS=${2:-5}
BIN=$BUILD/bench/writer/writer_bench
[[ -x $BIN ]] || { echo "build writer_bench first: cmake --build $BUILD --target writer_bench" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/orvo-crashsafe-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
"$BIN" generate frames.raw audio.raw 300 10
cat frames.raw audio.raw >/dev/null  # every run reads from the page cache

# "wall user sys" of one run
measure() { /usr/bin/time -f "%e %U %S" -o time.txt "$@" >out.txt 2>log.txt || { cat log.txt >&2; exit 1; }; cat time.txt; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
worst() { sort -g | tail -1; }
report() {  # $1 label, $2 file of ours, $3 file of the reference, $4 awk expression of a run's figure
  local o r
  o=$(awk "{print $4}" "$2" | median)
  r=$(awk "{print $4}" "$3" | median)
  printf '  %s: median %.2f s against %.2f s, ratio %.3f; worst %.2f s against %.2f s\n' "$1" "$o" "$r" \
    "$(echo "$o $r" | awk '{print $1/$2}')" "$(awk "{print $4}" "$2" | worst)" "$(awk "{print $4}" "$3" | worst)"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >safe.txt
: >plain.txt
for i in $(seq "$RUNS"); do
  if ((i % 2)); then
    measure "$BIN" encode-crashsafe frames.raw audio.raw safe.mp4 >>safe.txt
    measure "$BIN" encode frames.raw audio.raw plain.mp4 >>plain.txt
  else
    measure "$BIN" encode frames.raw audio.raw plain.mp4 >>plain.txt
    measure "$BIN" encode-crashsafe frames.raw audio.raw safe.mp4 >>safe.txt
  fi
done
echo "10 s of 1080p30, crash-safe against plain (runs: wall user sys):"
paste safe.txt plain.txt | sed 's/^/  /'
report "CPU" safe.txt plain.txt '$2+$3'

# The writer's own fragment layout, ten minutes long.
ffmpeg -nostdin -v error -y -stream_loop 59 -i safe.mp4 -c copy \
  -movflags +delay_moov+default_base_moof -frag_duration 250000 long.mp4
printf '10-minute fragmented recording: %d MB, %s s\n' "$(($(stat -c %s long.mp4) / 1048576))" \
  "$(ffprobe -v error -show_entries format=duration -of csv=p=0 long.mp4)"
cat long.mp4 >/dev/null
# The count the writer keeps as it writes, to size the index room.
PACKETS=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 long.mp4 | awk '{s+=$1} END {print s}')
: >ours.txt
: >ff.txt
ours() { cp long.mp4 ours.mp4 && sync ours.mp4 && measure "$BIN" rewrite ours.mp4 "$PACKETS" >>ours.txt; }
theirs() { rm -f ff.mp4 && measure ffmpeg -nostdin -v error -y -i long.mp4 -c copy -movflags +faststart ff.mp4 >>ff.txt; }
for i in $(seq "$RUNS"); do
  if ((i % 2)); then ours; theirs; else theirs; ours; fi
done
echo "stop-time rewrite of the 10-minute recording, ours against ffmpeg -c copy -movflags +faststart (runs: wall user sys):"
paste ours.txt ff.txt | sed 's/^/  /'
report "wall" ours.txt ff.txt '$1'
report "CPU" ours.txt ff.txt '$2+$3'
boxes() { python3 -c 'import struct,sys
f=open(sys.argv[1],"rb"); out=[]
while True:
    h=f.read(8)
    if len(h)<8: break
    n,k=struct.unpack(">I4s",h)
    if n==1: n=struct.unpack(">Q",f.read(8))[0]; f.seek(n-16,1)
    else: f.seek(n-8,1)
    out.append(k.decode())
print(" ".join(out[:6]))' "$1"; }
echo "  top-level boxes: ours $(boxes ours.mp4); ffmpeg $(boxes ff.mp4)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
