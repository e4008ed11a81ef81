#!/usr/bin/env bash
# Sets up, builds and runs the main job: the library's start-up in a fresh
# data home, showing what it made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec bash scripts/demo.sh build
