#!/usr/bin/env bash
# Real fuzzing of the readers of outside input: builds the fuzz targets of fuzz/ as libFuzzer
# programs with clang 16 (ASan and UBSan, in build/fuzz) and runs each for a given time, nice'd.
#   bash scripts/fuzz.sh                     every target, 60 s each
#   bash scripts/fuzz.sh base64,uuid 300     two targets, five minutes each
#   FUZZ_JOBS=2 bash scripts/fuzz.sh all 300 two targets at a time (default: one)
# Each run starts from the committed corpus fuzz/corpus/<target>/ (read only) and keeps what it
# adds in build/fuzz/work/<target>/. A finding (crash-…, leak-…, timeout-…, oom-…) is saved in
# build/fuzz/findings/<target>/ and replays, with the normal build's replay driver, as
#   build/dev/fuzz/fuzz_<target> build/fuzz/findings/<target>/crash-…
# The report gives, per target, the executions and what was found; the status is 1 when
# anything was found. FUZZ_BUILD_JOBS (default 4) sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

targets_wanted=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

mapfile -t known < <(sed -n 's/^velto_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
if [[ $targets_wanted == all ]]; then
  targets=("${known[@]}")
else
  IFS=, read -r -a targets <<<"$targets_wanted"
  for t in "${targets[@]}"; do
    if ! printf '%s\n' "${known[@]}" | grep -qx "$t"; then
      echo "fuzz: unknown target $t (known: ${known[*]})" >&2
      exit 2
    fi
  done
fi

bash scripts/setup-debian.sh --fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVELTO_FUZZ=ON -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF \
  -DVELTO_PRECOMPILED_HEADERS=OFF >/dev/null
nice cmake --build "$build" --parallel "${FUZZ_BUILD_JOBS:-4}" \
  --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/logs"
run_one() {
  local target=$1
  local work="$build/work/$target" findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  touch "$build/logs/$target.start"  # findings newer than this are this run's
  # -rss_limit_mb and -timeout catch unbounded allocation and hangs as findings.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 10 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  echo "fuzz: $target for ${seconds} s"
  run_one "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '\n%-22s %14s  %s\n' target executions found
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  mapfile -t found < <(find "$build/findings/$target" -type f \
    -newer "$build/logs/$target.start" | sort)
  # A run that ended on a finding prints no final statistics: take its last status line.
  if [[ -z $runs ]]; then
    runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  fi
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM: working on the last Unit' "$log"; then
    status=1
  fi
  if ((${#found[@]})); then
    status=1
    printf '%-22s %14s  %s\n' "$target" "${runs:-?}" "${found[*]}"
  else
    printf '%-22s %14s  %s\n' "$target" "${runs:-?}" nothing
  fi
done
echo "logs in $build/logs/"
exit "$status"
