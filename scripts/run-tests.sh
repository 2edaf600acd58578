#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
# The lock annotations, checked by clang (installed above): the helper alone, warnings as
# errors, so an unchecked lock fails the run here as it does in CI.
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety
# Real-stack tests need an X server and an audio server; start private ones when none answers.
exec scripts/with-test-services.sh ctest --preset default --timeout 900 "$@"
