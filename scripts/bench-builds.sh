#!/usr/bin/env bash
# Two builds of packsplit side by side: the bake (manifest v2, DAT input, into tmpfs), `verify`
# and `report` of the baked tree, each timed with both builds in turn within every round, so that
# both meet the same moments of the machine. Prints the median wall time of each build, the
# spread of its rounds and the ratio of the second build to the first. Used to check that a change
# of build settings (compiler flags, precompiled headers, linking) leaves the tool's speed alone.
#
#   scripts/bench-builds.sh BUILD_DIR_A BUILD_DIR_B
#   environment: BENCH_RESOURCES (100000), BENCH_BYTES (300M), BENCH_ROUNDS (5),
#                BENCH_DIR (build/bench-world)
set -euo pipefail
export SOURCE_DATE_EPOCH=1700000000

if [[ $# -ne 2 ]]; then
  echo "usage: scripts/bench-builds.sh BUILD_DIR_A BUILD_DIR_B" >&2
  exit 2
fi
builds=("$1" "$2")
resources=${BENCH_RESOURCES:-100000}
size=${BENCH_BYTES:-300M}
rounds=${BENCH_ROUNDS:-5}
world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}

source "$(dirname "$0")/bench-world.sh"
tmpfs_scratch bench-builds
ensure_world bench-builds "${builds[0]}" "$world" "$resources" "$size"
inputs=(--eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat"
  --eor-local "$world/client_local_English.dat")
cat "$world"/*.dat > /dev/null  # warm input, as bench.sh has it

# wall SECONDS_FILE COMMAND...: runs COMMAND quietly and appends its wall time in seconds.
wall() {
  local file=$1 started ended
  shift
  started=$(date +%s.%N)
  "$@" > /dev/null
  ended=$(date +%s.%N)
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.4f\n", b - a }' >> "$file"
}

for ((round = 1; round <= rounds; round++)); do
  for b in 0 1; do
    packsplit=${builds[$b]}/apps/tools/packsplit
    tree=$scratch/tree-$b
    rm -rf "$tree"
    wall "$scratch/bake-$b" "$packsplit" "${inputs[@]}" --output "$tree"
    wall "$scratch/verify-$b" "$packsplit" verify "$tree"
    wall "$scratch/report-$b" "$packsplit" report --output "$scratch/page-$b.html" "$tree"
  done
done

# median FILE: the median of the file's numbers and their spread ((max - min) / median).
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.0f\n", m, 100 * (v[NR] - v[1]) / m }'
}

echo "bench-builds: $resources resources ($size), $rounds rounds, A = ${builds[0]}, B = ${builds[1]}"
printf '%-8s %12s %12s %8s\n' "" "A (spread)" "B (spread)" "B / A"
for step in bake verify report; do
  read -r a a_spread < <(median "$scratch/$step-0")
  read -r b b_spread < <(median "$scratch/$step-1")
  printf '%-8s %7.3f s %2d%% %7.3f s %2d%% %8.3f\n' "$step" "$a" "$a_spread" "$b" "$b_spread" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
done
