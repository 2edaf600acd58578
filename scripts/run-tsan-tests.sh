#!/usr/bin/env bash
# Installs what the tests need, builds the ThreadSanitizer preset (build-tsan) and runs the whole
# suite against it under the private test services, ending with ctest's summary. The tsan test
# preset sets TSAN_OPTIONS (tests/tsan.supp, halt on the first report) and ORVO_TEST_TIME_SCALE.
# Not part of the default test command: an instrumented build runs 5-15x slower.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan
exec scripts/with-test-services.sh ctest --preset tsan "$@"
