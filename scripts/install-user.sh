#!/usr/bin/env bash
# Installs the program for the current user, as an install that updates itself:
#   {prefix}/lib/velto-drive/versions/{version}/velto-drive
#   {prefix}/lib/velto-drive/current -> versions/{version}
#   {prefix}/bin/velto-drive -> {prefix}/lib/velto-drive/current/velto-drive
# No administrator rights are needed. Installing another version later switches `current` to it
# the way the updater does (a synced staging copy, then one rename), and keeps the others.
#
#   bash scripts/install-user.sh --program build/release/…/velto-drive [--prefix ~/.local]
#        [--version 0.2.1]
#
# --program  the program to install (a release build);
# --prefix   where to install, ~/.local by default;
# --version  the version it is, by default the project's version in CMakeLists.txt.
set -euo pipefail

usage() {
  sed -n '9,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

program=""
prefix="${HOME:?}/.local"
version=""
while (($#)); do
  case "$1" in
    --program) program="${2:?}"; shift 2 ;;
    --prefix) prefix="${2:?}"; shift 2 ;;
    --version) version="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "install-user: unknown argument $1" >&2; usage ;;
  esac
done

[ -n "$program" ] || usage
if [ ! -f "$program" ] || [ ! -x "$program" ]; then
  echo "install-user: $program is not an executable file" >&2
  exit 1
fi
if [ -z "$version" ]; then
  version=$(sed -n 's/^project(velto_drive VERSION \([^ ]*\).*/\1/p' \
    "$(dirname "$0")/../CMakeLists.txt")
fi
# The version names a folder: a semantic version only, nothing that could leave versions/.
if ! [[ "$version" =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]; then
  echo "install-user: \"$version\" is not a version" >&2
  exit 1
fi
case "$prefix" in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;
esac

root="$prefix/lib/velto-drive"
mkdir -p "$root/versions" "$prefix/bin"

# Installs take turns with the updater's on this lock.
exec 9>"$root/.update.lock"
flock 9

target="$root/versions/$version"
if ! cmp -s "$program" "$target/velto-drive" 2>/dev/null; then
  staging=$(mktemp -d "$root/versions/.staging-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  chmod 0755 "$staging"
  install -m 0755 "$program" "$staging/velto-drive"
  sync "$staging/velto-drive" "$staging"
  if [ -d "$target" ]; then
    mv -f "$staging/velto-drive" "$target/velto-drive"
  else
    mv -T "$staging" "$target"
  fi
  sync "$root/versions"
fi

link="$root/.current-$$"
ln -sfn "versions/$version" "$link"
mv -T "$link" "$root/current"
sync "$root"
ln -sfn "$root/current/velto-drive" "$prefix/bin/velto-drive"

echo "install-user: Velto-Drive $version installed in $root; start it with $prefix/bin/velto-drive"
