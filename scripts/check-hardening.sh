#!/bin/bash
# Checks a built program for the hardening the build asks for: a read-only relocation table
# bound at start (GNU_RELRO and BIND_NOW) always; with "--stack-protector", stack canaries
# (__stack_chk_fail); with "--fortified", the C library's checked functions (__*_chk).
#   scripts/check-hardening.sh PROGRAM [--stack-protector] [--fortified]
set -euo pipefail
program="$1"
shift
headers="$(readelf --program-headers --wide "$program")"
dynamic="$(readelf --dynamic --wide "$program")"
symbols="$(readelf --dyn-syms --wide "$program")"
failed=0
if ! grep -q 'GNU_RELRO' <<<"$headers"; then
  echo "no GNU_RELRO segment: the relocation table stays writable" >&2
  failed=1
fi
if ! grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
  echo "no BIND_NOW: only partial RELRO" >&2
  failed=1
fi
for check in "$@"; do
  case "$check" in
    --stack-protector)
      if ! grep -q '__stack_chk_fail' <<<"$symbols"; then
        echo "no __stack_chk_fail: built without stack protector" >&2
        failed=1
      fi ;;
    --fortified)
      if ! grep -Eq ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols"; then
        echo "no __*_chk function: built without _FORTIFY_SOURCE" >&2
        failed=1
      fi ;;
    *) echo "unknown check: $check" >&2; exit 2 ;;
  esac
done
if [[ $failed -eq 0 ]]; then echo "hardened: $program ${*}"; fi
exit $failed
