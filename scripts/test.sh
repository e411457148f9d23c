#!/usr/bin/env bash
# Builds and runs the tests of one preset (default: every test, Python included;
# asan: every test, the Python ones included, under AddressSanitizer and UBSan; tsan: the
# concurrency tests under ThreadSanitizer).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:-default}
./scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
