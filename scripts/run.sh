#!/usr/bin/env bash
# Sets up, builds and runs the main job: the library's start-up in a fresh
# data home, showing what it made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the main job runs (scripts/demo.sh): the library, the three
# tools, the desktop runner and the stand-in user interface. The test
# command builds the rest. TAMBA_JOBS caps the parallel jobs, as there.
cmake --build build -j "${TAMBA_JOBS:-$(nproc)}" --target \
  tamba_ffi startup_demo term_demo admin_demo desktop-runner ui_demo
exec bash scripts/demo.sh build
