#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
# The lock annotations are checked by clang only: the helper alone, warnings as errors.
if command -v clang++ >/dev/null 2>&1; then
  cmake --preset thread-safety >/dev/null
  cmake --build --preset thread-safety
fi
# Real-stack tests need an X server and an audio server; start private ones when none answers.
exec scripts/with-test-services.sh ctest --preset default --timeout 900 "$@"
