#!/usr/bin/env bash
# The paged directory's benchmark: bakes the shared sample world (BENCH_RESOURCES resources) with
# --packs --directory into tmpfs, then has headless Chromium read it from nginx on loopback,
# throttled to 40 ms of round trip and 20 Mbit/s down, a fresh browser context per run: a new
# player's area load and a single resource through the directory against today's path (the
# catalogs and the pack index), a returning player after a second release that changes 1% of the
# resources, and the sizes. Prints a table (clients/web/test/browser/bench_directory.js says how
# each figure is taken and how the second release is made; it and its archive are written to
# TMPDIR, on disk: tmpfs may not hold the files of two million-resource trees).
#
#   scripts/bench-web-directory.sh [BUILD_DIR]   (environment: BENCH_RESOURCES, BENCH_BYTES,
#                                                 BENCH_DIR, BENCH_RUNS)
set -euo pipefail

source "$(dirname "$0")/bench-world.sh"
web_bench_world bench-web-directory "${1:-}"
# Release 2 and its archive are each as large as the world: on disk, not in memory.
work=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench-web-directory.XXXXXX")
trap 'rm -rf "$scratch" "$work"' EXIT

echo "bench-web-directory: baking $world with --packs --directory into $scratch"
"$build/apps/tools/packsplit" --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" \
  --packs --directory --output "$scratch/$(basename "$world")" > /dev/null
BAKE_READER_SCRATCH=$scratch node clients/web/test/browser/bench_directory.js \
  "$scratch/$(basename "$world")" "$work" "$build"
