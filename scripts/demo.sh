#!/usr/bin/env bash
# The main job's demonstration, run by scripts/run.sh after the build:
#   bash scripts/demo.sh <builddir>
# Everything happens in a fresh temporary folder that is removed at the end.
# The script is made of sections; each shows one part of the library.
set -euo pipefail
build=${1:?usage: demo.sh <builddir>}
build=$(cd "$build" && pwd)
cd "$(dirname "$0")/.."

work=$(mktemp -d "${TMPDIR:-/tmp}/quorlet-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUORLET_HOME="$work/home/.quorlet"
app="$work/app-data"

section() { printf '\n=== %s ===\n' "$1"; }

# ---------------------------------------------------------------------------
# Section: start-up services (data home, app data directory, log, main store)
# ---------------------------------------------------------------------------
section "Start-up services and the files they made"
echo "(data home 0700; core.log, the store and its -wal/-shm 0600)"
"$build/tools/startup_demo/startup_demo" "$app" "$work"

section "Log text (logs/core.log)"
cat "$app/logs/core.log"

# ---------------------------------------------------------------------------
# Later sections go below this line.
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# Section: the headless terminal fed by a real shell in a pseudo-terminal
# ---------------------------------------------------------------------------
section "Headless terminal: what a real shell wrote, as the device would show it"
"$build/tools/term_demo/term_demo" 10 56 /bin/bash --norc --noprofile -c '
  printf "\033]0;build on studio\007"
  for i in 1 2 3 4 5 6; do echo "compiling unit $i"; done
  printf "\033[1;32mok\033[0m all tests passed, \033[38;2;255;128;0m漢字\033[0m and 😀 are wide\n"
  printf "\033]8;;https://example.org/report\007report\033]8;;\007 is a link\n"
  printf "\033]9;build finished\007"'

# ---------------------------------------------------------------------------
# Section: the administration stream against a stand-in local daemon
# ---------------------------------------------------------------------------
section "Local daemon: the administration task starts a (stand-in) tambad and reports"
"$build/tools/admin_demo/admin_demo"

# ---------------------------------------------------------------------------
# Section: the desktop runner's window (on a private X server without DISPLAY)
# ---------------------------------------------------------------------------
section "Desktop runner: one window, reopened by a second start"
runner="$build/runner/desktop-runner"
if [ ! -x "$runner" ]; then
  echo "(desktop-runner was not built)"
else
  (
    pids=()
    stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
    trap stop_all EXIT
    if [ -z "${DISPLAY:-}" ]; then
      Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -wr 3>"$work/x-display" 2>"$work/xvfb.log" &
      pids+=($!)
      for _ in $(seq 100); do [ -s "$work/x-display" ] && break; sleep 0.1; done
      [ -s "$work/x-display" ] || { echo "Xvfb did not start"; exit 1; }
      export DISPLAY=":$(head -n1 "$work/x-display")"
      echo "no display: started Xvfb on $DISPLAY"
    fi
    # A bus of its own, so that the second start finds this first one.
    printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
      "<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>" \
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' \
      >"$work/bus.conf"
    dbus-daemon --config-file="$work/bus.conf" --fork --print-address=4 --print-pid=5 \
      4>"$work/bus-address" 5>"$work/bus-pid"
    pids+=("$(cat "$work/bus-pid")")
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus-address")"
    export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GIO_USE_VFS=local GDK_BACKEND=x11
    unset WAYLAND_DISPLAY QUORLET_UI_SOCKET

    "$runner" --demo >"$work/runner.log" 2>&1 &
    pids+=($!)
    runner_pid=$!
    timeout 10 xdotool search --sync --pid "$runner_pid" >/dev/null
    echo "first start (pid $runner_pid): window realized, not yet shown"
    status=0
    "$runner" >>"$work/runner.log" 2>&1 || status=$?
    echo "second start: exited with status $status, the first one presents its window"
    window=$(timeout 10 xdotool search --sync --onlyvisible --pid "$runner_pid" | tail -n1)
    xdotool getwindowname "$window" | sed 's/^/title: /'
    xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: /size: /p'
    sleep 0.3
    shot="$build/desktop-runner-window.png"
    import -window "$window" "$shot"
    echo "screenshot: $shot"
  )
fi

# ---------------------------------------------------------------------------
# Section: the call bridge, as the user interface meets it
# ---------------------------------------------------------------------------
section "Call bridge: libtamba_ffi.so loaded by the stand-in user interface, which then pairs with a stand-in computer and uses it"
ui_demo="$build/tests/ui_harness/ui_demo"
if [ ! -x "$ui_demo" ]; then
  echo "(the stand-in user interface was not built)"
else
  "$ui_demo" "$build/tamba-ffi/libtamba_ffi.so"
fi
