#!/usr/bin/env bash
# Runs the randomized agitation of the sync engine (drive-fs/tests/e2e/agitation_test.cpp) seed
# after seed for a while, a few seeds at once, and reports the seeds run and those that failed,
# each with the command that replays it. The output of every failed seed is kept.
#
#   scripts/agitate.sh --minutes N [--seed S] [--jobs J] [--ops N] [--parallel P]
#                      [--letter-case 0] [--renames 0] [--build DIR]
#
# Seeds are S, S+1, ... (S: a random one when not given); --jobs seeds run at once (default 1),
# each with --parallel operations at once (default 4) and --ops operations (default 200).
set -uo pipefail
cd "$(dirname "$0")/.."

minutes=10
seed=""
jobs=1
ops=200
parallel=4
letter_case=1
renames=1
build=build/test
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --ops) ops="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --letter-case) letter_case="$2"; shift 2 ;;
    --renames) renames="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "option inconnue : $1" >&2; exit 2 ;;
  esac
done
[ -n "$seed" ] || seed=$(( (RANDOM << 15 | RANDOM) % 1000000 + 1000 ))

binary="$build/drive-fs/velto_sync_agitation_test"
[ -x "$binary" ] || { echo "$binary manque : cmake --build $build --target velto_sync_agitation_test" >&2; exit 2; }
out="$build/agitation/$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

deadline=$(( $(date +%s) + minutes * 60 ))
next=$seed
run=0
failed=()
declare -A running=()  # pid → seed

while :; do
  if [ "$(date +%s)" -lt "$deadline" ] && [ ${#running[@]} -lt "$jobs" ]; then
    "$binary" --seed "$next" --ops "$ops" --parallel "$parallel" --letter-case "$letter_case" \
      --renames "$renames" \
      >"$out/seed-$next.log" 2>&1 &
    running[$!]=$next
    run=$((run + 1))
    next=$((next + 1))
    continue
  fi
  [ ${#running[@]} -gt 0 ] || break
  done_pid=""
  wait -n -p done_pid "${!running[@]}"
  status=$?
  [ -n "$done_pid" ] || continue
  s=${running[$done_pid]}
  unset "running[$done_pid]"
  if [ "$status" -eq 0 ]; then
    echo "graine $s : propre ($(grep -m1 -o '[0-9]* enregistrements journalisés' "$out/seed-$s.log"))"
    rm -f "$out/seed-$s.log"
  else
    failed+=("$s")
    echo "graine $s : ÉCHEC ($out/seed-$s.log) ; rejouer : $binary --seed $s --ops $ops --parallel $parallel --letter-case $letter_case --renames $renames"
  fi
done

echo "graines lancées : $run (de $seed à $((next - 1))), en échec : ${#failed[@]}${failed:+ : ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
