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
