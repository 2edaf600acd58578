#!/usr/bin/env bash
# Where a real recording spends its CPU, by library: the helper (ORVO_PLATFORM=linux) recording the
# first 1920x1080 monitor with system audio and the microphone at 30 fps while a full-screen
# animation runs, sampled by perf for the whole process (every thread, kernel included). Prints the
# share of each library and the share spent outside libx264, per run and the worst of the runs.
# Runs itself under scripts/with-test-services.sh when no X display or PulseAudio server answers.
#   SECONDS_PER_RUN (10)  RUNS (3)  ORVO_HELPER_BIN (build/bin/OrvoHelper)
#   KEEP_PROFILE: copy the last run's perf.data there, for perf report --sort sym
#   PERF_ARGS: more perf record options (-g for callers)
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! { xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1; }; then
  exec scripts/with-test-services.sh bash "$0" "$@"
fi
command -v perf >/dev/null || { echo "perf is missing: bash scripts/install-deps.sh" >&2; exit 1; }
seconds=${SECONDS_PER_RUN:-10}
runs=${RUNS:-3}
helper=$(realpath "${ORVO_HELPER_BIN:-build/bin/OrvoHelper}")
animate=$(dirname "$helper")/orvo_animate
[ -x "$helper" ] && [ -x "$animate" ] || { echo "build OrvoHelper and orvo_animate first" >&2; exit 1; }
tmp=$(mktemp -d /tmp/orvo-profile.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP_PROFILE:-}" ] && cp "$tmp/perf.data" "$KEEP_PROFILE"; rm -rf "$tmp"; }
trap cleanup EXIT
export XDG_DATA_HOME=$tmp/data

# perf samples the helper and everything it starts; the driver sees the helper's own pipes.
cat >"$tmp/profiled-helper" <<EOF
#!/bin/sh
exec perf record -q -F 499 ${PERF_ARGS:-} -o "$tmp/perf.data" -- "$helper"
EOF
chmod +x "$tmp/profiled-helper"

mkfifo "$tmp/animate.in"
"$animate" --geometry 0,0,1920,1080 cycle <"$tmp/animate.in" >/dev/null &
pids+=($!)
exec 4>"$tmp/animate.in"
sleep 1

outside_all=""
for i in $(seq "$runs"); do
  python3 bench/common/drive_recording.py "$tmp/profiled-helper" "$tmp/record.mp4" "$seconds" "$tmp/time" true
  # Samples per shared object, over every thread of the helper.
  perf report -i "$tmp/perf.data" --no-children --sort dso --stdio -q 2>/dev/null |
    awk 'NF >= 2 { gsub("%", "", $1); print $1, $2 }' >"$tmp/dso"
  x264=$(awk '$2 ~ /libx264/ { s += $1 } END { printf "%.1f", s }' "$tmp/dso")
  outside=$(echo "100 - $x264" | bc -l)
  outside_all+="$outside "
  printf "run %d: libx264 %.1f %%, outside libx264 %.1f %% (target <= 10)\n" "$i" "$x264" "$outside"
  sort -gr "$tmp/dso" | head -8 | awk '{ printf "    %5.1f %%  %s\n", $1, $2 }'
done
exec 4>&-
worst=$(tr ' ' '\n' | grep -v '^$' | sort -g | tail -1 <<<"$outside_all")
median=$(tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}' <<<"$outside_all")
printf "outside libx264: median %.1f %%, worst %.1f %%\n" "$median" "$worst"
