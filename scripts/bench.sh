#!/usr/bin/env bash
# Builds the optimised benchmarks (without the tests) and runs them. Extra arguments go to every
# benchmark binary (for instance --benchmark_filter=Chunk).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
for b in "$build"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
