#!/usr/bin/env bash
# Runs a command inside a private desktop session, for tests that need a session bus or the
# Secret Service:
#   with-test-session.sh [--keyring=MODE] [--unlocked-first=COMMAND] [--bus=MODE] [--display]
#                        [--] command [args...]
#
# HOME, XDG_RUNTIME_DIR (mode 0700), XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
# XDG_STATE_HOME point into a fresh scratch folder, removed when the command ends. The session
# bus is a private dbus-daemon that activates no service, so nothing the test did not start can
# answer on it (no keyring started behind the test's back, no graphical prompt).
#
# --keyring=unlocked  (default) gnome-keyring's Secret Service with an unlocked "login" keyring
#                     as the default collection.
# --keyring=locked    the "login" keyring exists but the daemon was started without unlocking it.
#   --unlocked-first=COMMAND  runs COMMAND (with bash -c) in the first session, where the keyring
#                     is made and still unlocked: entries it stores are found locked afterwards.
# --keyring=empty     the daemon was started without unlocking on a home without any keyring:
#                     there is no default collection.
# --keyring=none      nothing owns the Secret Service's name on the bus.
# --bus=unreachable   no bus at all: DBUS_SESSION_BUS_ADDRESS names a socket nobody listens on
#                     (implies --keyring=none).
# --display           an X display of its own: an Xvfb server (1280 × 1024) on a free display
#                     number, DISPLAY set to it, stopped when the command ends; GSettings in
#                     memory.
#
# The command's exit status is the script's. Tests register their binaries under it with the
# CMake function velto_session_test.
set -euo pipefail

keyring=unlocked
bus=private
unlocked_first=true
display=no
while (($#)); do
  case "$1" in
    --keyring=*) keyring="${1#--keyring=}"; shift ;;
    --bus=*) bus="${1#--bus=}"; shift ;;
    --unlocked-first=*) unlocked_first="${1#--unlocked-first=}"; shift ;;
    --display) display=yes; shift ;;
    --) shift; break ;;
    -*) echo "with-test-session: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
case "$keyring" in unlocked | locked | empty | none) ;; *)
  echo "with-test-session: unknown keyring mode $keyring" >&2; exit 2 ;;
esac
case "$bus" in private | unreachable) ;; *)
  echo "with-test-session: unknown bus mode $bus" >&2; exit 2 ;;
esac
if (($# == 0)); then
  echo "with-test-session: no command given" >&2
  exit 2
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/velto-session-XXXXXX")"
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch"/{home,config,data,cache,state}
mkdir -m 0700 "$scratch/run"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_STATE_HOME="$scratch/state"

if [ "$display" = yes ]; then
  # Xvfb chooses a free display number and writes it to descriptor 3 once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$scratch/display-number" >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 300); do
    [ -s "$scratch/display-number" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -s "$scratch/display-number" ]; then
    echo "with-test-session: Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display-number")"
  export GDK_BACKEND=x11
  unset WAYLAND_DISPLAY
  # No accessibility bridge and settings in memory: the private bus activates neither the
  # accessibility bus nor dconf.
  export NO_AT_BRIDGE=1
  export GSETTINGS_BACKEND=memory
fi

if [ "$bus" = unreachable ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/run/no-bus"
  status=0
  "$@" || status=$?
  exit "$status"
fi

# A session bus with the session policy and no service folders.
cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# Runs its arguments in a session of the private bus, after starting the keyring the way $1
# says. The daemon runs in the foreground so that it can be stopped by its own id when the
# command ends: a daemon that had not yet joined the bus when the bus went away would live on.
in_session() {
  dbus-run-session --config-file="$scratch/bus.conf" -- bash -c '
    set -uo pipefail
    mode="$1"; shift
    log="$XDG_RUNTIME_DIR/keyring.log"
    keyring_pid=
    case "$mode" in
      unlock) printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
              keyring_pid=$! ;;
      start) gnome-keyring-daemon --foreground --components=secrets </dev/null >"$log" 2>&1 &
             keyring_pid=$! ;;
    esac
    if [ -n "$keyring_pid" ] && ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
      echo "with-test-session: the keyring did not start:" >&2
      cat "$log" >&2
      kill "$keyring_pid" 2>/dev/null
      exit 1
    fi
    status=0
    "$@" || status=$?
    if [ -n "$keyring_pid" ]; then
      kill "$keyring_pid" 2>/dev/null
      wait "$keyring_pid" 2>/dev/null
    fi
    exit "$status"
  ' in-session "$@"
}

status=0
case "$keyring" in
  unlocked) in_session unlock "$@" || status=$? ;;
  empty) in_session start "$@" || status=$? ;;
  none) in_session none "$@" || status=$? ;;
  locked)
    # A first session creates the login keyring; the command's session finds it locked.
    in_session unlock bash -c "$unlocked_first" >&2
    in_session start "$@" || status=$?
    ;;
esac
exit "$status"
