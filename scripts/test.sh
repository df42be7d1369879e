#!/usr/bin/env bash
# Installs what is missing, checks the source rules, configures the sanitizer build
# (unoptimised: it compiles about three times faster than an optimised one, and the third-party
# libraries run optimised anyway) with automation (so that WebDriver can drive the real window),
# builds everything, runs every test and prints the slowest. Debug information is line tables
# only (-g1): the sanitizers' reports keep their file and line, and the build takes about a third
# less time than with full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
python3 scripts/check-try.py
bash scripts/check-format.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELTO_SANITIZE=ON -DVELTO_AUTOMATION=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
# Tests that need their own machine resources (FUSE mounts, servers) pick free ports and
# private folders, so they run in parallel.
report="$PWD/$build/ctest-junit.xml"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 \
  --output-junit "$report" || status=$?
python3 scripts/slowest-tests.py "$report" 15 || true
exit "$status"
