#!/usr/bin/env bash
# Thumbnail of the first 1920x1080 monitor at width 900 (a 900x506 PNG): the helper
# (ORVO_PLATFORM=linux, "get-display-thumbnail" over stdin) against ffmpeg grabbing one x11grab
# frame and scaling it (area filter, the same box averaging) to a PNG of the same size, on the
# same X server showing the same animation, alternating the two.
# The helper is measured two ways: a request to a running helper (what the parent does), and a
# whole helper process started for one thumbnail (what ffmpeg's figure includes: start-up).
# Prints per run wall-clock milliseconds and CPU milliseconds, then medians, worst cases and the
# helper/ffmpeg ratios. Runs itself under scripts/with-test-services.sh when no X display answers.
#   RUNS (15)  ORVO_HELPER_BIN (build/bin/OrvoHelper)
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! xdpyinfo >/dev/null 2>&1; then
  exec scripts/with-test-services.sh bash "$0" "$@"
fi
helper=${ORVO_HELPER_BIN:-build/bin/OrvoHelper}
animate=$(dirname "$helper")/orvo_animate
[ -x "$helper" ] && [ -x "$animate" ] || { echo "build OrvoHelper and orvo_animate first" >&2; exit 1; }
exec python3 bench/thumbnail/measure.py "$helper" "$animate" "${RUNS:-15}"
