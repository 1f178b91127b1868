#!/usr/bin/env bash
# How long quitting the desktop application takes, with the relay answering and with it stalled (see
# bench/quit_bench.py). Builds what it runs, then runs on a virtual display (Xvfb) with trayer as the
# tray. Takes about a minute. Not part of the tests.
#   bench/quit_bench.sh [--runs N] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD_DIR" --target zuvo zuvo-relay zuvo-peer
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    python3 bench/quit_bench.py --build "$(realpath "$BUILD_DIR")" "$@"
