#!/usr/bin/env bash
# Fails when a C++ file git tracks differs from what clang-format makes of it (.clang-format at
# the root). Generated, third-party and node_modules files are left alone. To mend the drift:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git checkout, so no list of tracked files to check" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp' \
  ':!:**/third_party/**' ':!:**/node_modules/**' ':!:**/generated/**')
((${#files[@]})) || exit 0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u |
    sed 's/^/check-format: not formatted: /' >&2
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
