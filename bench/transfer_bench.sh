#!/usr/bin/env bash
# Transfers through a relay on loopback (and S2 over a direct connection and P2P over a peer-to-peer data
# channel, each in a network namespace: needs root), Zuvo against magic-wormhole, printed as one table (see
# bench/transfer_bench.py). Installs what is missing (magic-wormhole with its mailbox server and
# transit relay come from Debian), builds, then runs. Not part of the tests. Needs about 5 GiB free
# in the temporary folder.
#   bench/transfer_bench.sh [--only S1,S2,S3,S4,S5,S6,P2P] [--work DIR] [--repeat N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup magic-wormhole magic-wormhole-transit-relay python3-magic-wormhole-mailbox-server linux-perf
scripts/build
exec python3 bench/transfer_bench.py --build "${BUILD_DIR:-build}" "$@"
