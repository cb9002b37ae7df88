#!/usr/bin/env bash
# The report benchmark: generates (once, cached) a sample world of BENCH_RESOURCES resources,
# bakes it twice (the second bake with another boot landblock, so that the boot pack differs),
# then times `packsplit ls` and `packsplit report` of the same tree, and `ls` of both trees
# against `report --base`, best of BENCH_RUNS runs each, and prints the ratios and the page size.
#
#   scripts/bench-report.sh [BUILD_DIR]   (environment: BENCH_RESOURCES, BENCH_BYTES, BENCH_DIR,
#                                          BENCH_RUNS)
set -euo pipefail

build=${1:-build/release}
resources=${BENCH_RESOURCES:-100000}
size=${BENCH_BYTES:-400M}
runs=${BENCH_RUNS:-3}
world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}
packsplit=$build/apps/tools/packsplit
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench-report.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

source "$(dirname "$0")/bench-world.sh"
ensure_world bench-report "$build" "$world" "$resources" "$size"
world_totals "$world"

bake() {
  "$packsplit" --eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat" \
    --eor-local "$world/client_local_English.dat" --output "$1" "${@:2}" > /dev/null
}
bake "$scratch/old" --boot-landblock 0xA9B3
bake "$scratch/new"

# best NAME COMMAND...: the best wall time of $runs runs (output discarded), in $best.
best() {
  local name=$1; shift
  best=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" > /dev/null 2> "$scratch/err" || {
      cat "$scratch/err"; exit 1; }
    read -r wall rss_kb < "$scratch/time"
    if [[ -z "$best" ]] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$wall
      peak=$rss_kb
    fi
  done
  printf '%-22s best of %d: %6.2f s  peak %6.1f MiB\n' "$name" "$runs" "$best" \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
}

echo "bench-report: tree of about $count resources, $bundle_bytes bytes ($(nproc) cores," \
  "load $(cut -d' ' -f1 /proc/loadavg))"
best "ls" "$packsplit" ls "$scratch/new"; ls_time=$best
best "report" "$packsplit" report --output "$scratch/page.html" "$scratch/new"; report_time=$best
best "ls OLD + ls NEW" bash -c '"$0" ls "$1" && "$0" ls "$2"' "$packsplit" "$scratch/old" \
  "$scratch/new"; ls_both_time=$best
best "report --base" "$packsplit" report --base "$scratch/old" --output "$scratch/delta.html" \
  "$scratch/new"; delta_time=$best
awk -v l="$ls_time" -v r="$report_time" -v lb="$ls_both_time" -v d="$delta_time" 'BEGIN {
  printf "report / ls: %.2f   report --base / (ls OLD + ls NEW): %.2f\n", r / l, d / lb }'
echo "page sizes: $(stat -c %s "$scratch/page.html") bytes," \
  "with --base $(stat -c %s "$scratch/delta.html") bytes"
