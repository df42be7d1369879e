#!/usr/bin/env bash
# Runs the client against the local development service, on this computer's display:
#   bash scripts/run.sh
#
# Installs what is missing, builds a build of its own in build/run (optimised, no tests) whose
# master and web addresses point at the development service on fixed loopback ports (never the
# default build: no user build points at a loopback service), starts velto-devservice with a
# data folder that persists between runs (build/run/service-data) and a seeded account, then
# starts velto-drive under the profile "dev", so that it never touches a real account's settings.
# The service stops when the program ends (its tray menu's "Quitter Velto-Drive", or Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly master_port=47810
readonly master_url="http://127.0.0.1:${master_port}"
readonly account=dev
readonly password=velto-dev
readonly build=build/run
readonly data="$PWD/$build/service-data"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MESSAGE
run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot be shown.
Run this from a graphical session, or under a virtual display:
  xvfb-run -a dbus-run-session -- bash scripts/run.sh
MESSAGE
  exit 1
fi

bash scripts/setup-debian.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF \
  -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF -DVELTO_AUTOMATION=OFF \
  -DVELTO_MASTER_URL="$master_url" -DVELTO_WEB_URL="$master_url" >/dev/null
cmake --build "$build" --target velto-devservice velto-drive

if (exec 3<>"/dev/tcp/127.0.0.1/${master_port}") 2>/dev/null; then
  echo "run: port ${master_port} is already taken (another run.sh?); stop it first" >&2
  exit 1
fi

mkdir -p "$data"
log="$PWD/$build/service.log"
"$build/devservice/velto-devservice" --data "$data" --port "$master_port" \
  --seed "${account}:${password}" >"$log" 2>&1 &
service=$!
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap stop_service EXIT

# The service prints its master's address once it answers.
for _ in $(seq 300); do
  grep -q '^maître : ' "$log" && break
  if ! kill -0 "$service" 2>/dev/null; then
    echo "run: the development service did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^maître : ' "$log"; then
  echo "run: the development service did not answer within 30 s:" >&2
  cat "$log" >&2
  exit 1
fi

cat <<MESSAGE
Development service: ${master_url} (data in ${data}, log in ${log})
Account: ${account}   password: ${password}
Starting velto-drive under the profile "dev"; quit it from its tray icon, or press Ctrl+C.
MESSAGE
status=0
DRIVEVELTO_PROFILE=dev "$build/app/shell/velto-drive" || status=$?
exit "$status"
