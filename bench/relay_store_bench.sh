#!/usr/bin/env bash
# What the relay's stored state costs per request as its groups and shares grow, on loopback, printed as
# one table (see bench/relay_store_bench.py). Builds the relay, then runs. Not part of the tests.
#   bench/relay_store_bench.sh [--only flat,rosters,manifest,sync,stream] [--samples N] [--groups N] [--crowd N]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/build.ninja" ] || scripts/build
cmake --build "$BUILD_DIR" --target zuvo-relay
exec python3 bench/relay_store_bench.py --build "$BUILD_DIR" "$@"
