#!/usr/bin/env bash
# The web reader's packs benchmark: bakes the shared sample world (BENCH_RESOURCES resources) with
# --packs into tmpfs, then has headless Chromium read it from nginx on loopback, cold: 5,000
# resources drawn from the bake and the resources of one area, one request per shard against the
# packs, the same concurrency, on loopback and with 40 ms of round-trip time emulated. Prints a
# table (resources/s, requests per resource, bytes sent over bytes asked).
#
#   scripts/bench-web-packs.sh [BUILD_DIR]   (environment: BENCH_RESOURCES, BENCH_BYTES, BENCH_DIR)
set -euo pipefail

source "$(dirname "$0")/bench-world.sh"
web_bench_world bench-web-packs "${1:-}"

echo "bench-web-packs: baking $world with --packs into $scratch"
"$build/apps/tools/packsplit" --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" \
  --packs --output "$scratch/tree" > /dev/null
BAKE_READER_SCRATCH=$scratch node clients/web/test/browser/bench_packs.js "$scratch/tree" "$build"
