#!/usr/bin/env bash
# The bake benchmark: generates (once, cached) a large sample world, bakes it as manifest v1 and
# v2 into fresh directories, times the floor program on the same input, and prints wall time,
# throughput, peak memory and the ratios.
#
#   scripts/bench.sh [BUILD_DIR]      (environment: BENCH_RESOURCES, BENCH_BYTES, BENCH_DIR)
set -euo pipefail

build=${1:-build/release}
resources=${BENCH_RESOURCES:-500000}
size=${BENCH_BYTES:-2G}
world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [[ ! -f "$world/client_portal.dat" ]]; then
  echo "bench: generating $resources resources, $size into $world"
  mkdir -p "$world"
  /usr/bin/time -f "bench: generated in %e s" -o "$scratch/generated" \
    "$build/tools/sample-world" --output "$world" --resources "$resources" --bytes "$size" \
    --seed 7 > "$world/summary.txt"
  cat "$scratch/generated"
fi
inputs=(--eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat"
        --eor-local "$world/client_local_English.dat")

# The resource count and bytes the generator reported when it wrote the world.
count=$(awk '{ total += $3 } END { print total }' "$world/summary.txt")
bundle_bytes=$(awk '{ total += $(NF-1) } END { print total }' "$world/summary.txt")

# run NAME COMMAND...: prints wall time, peak RSS; leaves them in $wall and $rss_kb.
run() {
  local name=$1; shift
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" > "$scratch/out" 2>&1 || {
    cat "$scratch/out"; exit 1; }
  read -r wall rss_kb < "$scratch/time"
  awk -v n="$name" -v w="$wall" -v k="$rss_kb" -v b="$bundle_bytes" -v c="$count" 'BEGIN {
    printf "%-10s wall %7.2f s  %9.0f resources/s  %8.1f MB/s  peak %7.1f MiB  peak/bundle %.3f\n",
      n, w, c / w, b / w / 1e6, k / 1024, k * 1024 / b }'
}

echo "bench: bundle of about $count resources, $bundle_bytes bytes"
run "read only" "$build/bench/bake_floor" "${inputs[@]}"
run floor "$build/bench/bake_floor" "${inputs[@]}" --output "$scratch/floor"
floor=$wall
run "bake v1" "$build/apps/tools/packsplit" "${inputs[@]}" --output "$scratch/v1" --manifest-version 1
v1=$wall
run "bake v2" "$build/apps/tools/packsplit" "${inputs[@]}" --output "$scratch/v2"
v2=$wall
awk -v f="$floor" -v a="$v1" -v b="$v2" 'BEGIN {
  printf "bench: v1/floor %.2f  v2/floor %.2f (target v2 <= 1.30)\n", a / f, b / f }'
