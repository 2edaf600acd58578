#!/usr/bin/env bash
# Installs, builds, records a few seconds of the screen with system audio and microphone, and
# prints the file that was written with its tracks and duration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target OrvoHelper orvo_animate
out="${ORVO_OUTFILE:-$PWD/out/recording.mp4}"
mkdir -p "$(dirname "$out")"
exec scripts/with-test-services.sh python3 scripts/record_demo.py "$out" "${ORVO_SECONDS:-4}"
