#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it (.clang-format at
# the root). Generated, third-party and node_modules files are left alone. To mend the drift:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

# The files git tracks; in a tree git cannot read (an exported copy, or a checkout owned by
# another user, which git refuses) every C++ file outside build/ and node_modules/.
if git ls-files --error-unmatch .clang-format >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp' \
    ':!:**/third_party/**' ':!:**/node_modules/**' ':!:**/generated/**')
else
  mapfile -d '' files < <(find . \( -path ./build -o -path ./.git -o -name node_modules \
    -o -name third_party -o -name generated \) -prune -o -type f \
    \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)
fi
((${#files[@]})) || exit 0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u |
    sed 's/^/check-format: not formatted: /' >&2
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
