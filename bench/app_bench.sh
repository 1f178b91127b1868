#!/usr/bin/env bash
# What the desktop application costs (start-up, idle memory and CPU, a 1,000-item history, a 500-file
# receive; CopyQ from Debian beside it as a comparable tray program), printed as one table (see
# bench/app_bench.py). Builds, then runs on a virtual display (Xvfb)
# with Qt Quick's software renderer. Takes about three minutes. Not part of the tests.
#   bench/app_bench.sh [--idle SECONDS] [--starts N] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup copyq
scripts/build
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    python3 bench/app_bench.py --build "$(realpath "${BUILD_DIR:-build}")" "$@"
