# The sample world the benchmarks share, sourced by them (not run on its own).
#
# ensure_world NAME BUILD_DIR WORLD_DIR RESOURCES BYTES: generates the world in the DAT form into
#   WORLD_DIR unless it is there already (cached between runs; NAME prefixes the message).
# world_totals WORLD_DIR: sets `count` (resources) and `bundle_bytes` (their bytes) from the
#   generator's summary.
# tmpfs_scratch NAME: makes a scratch directory on tmpfs (/dev/shm, else TMPDIR or /tmp), sets
#   `scratch` to it and removes it when the script exits.
# web_bench_world NAME [BUILD_DIR]: what the web reader's benchmarks share: sets `build` (absolute,
#   default build/release) and `world` (BENCH_DIR/rBENCH_RESOURCES-bBENCH_BYTES, by default the
#   world of `make bench`, on which the documented figures were taken), makes `scratch` on tmpfs,
#   generates the world unless it is there and installs the web reader's packages unless they are.

ensure_world() {
  local name=$1 build=$2 world=$3 resources=$4 size=$5
  [[ -f "$world/client_portal.dat" && -f "$world/summary.txt" ]] && return 0
  echo "$name: generating $resources resources, $size into $world"
  mkdir -p "$world"
  "$build/tools/sample-world" --output "$world" --resources "$resources" --bytes "$size" \
    --seed 7 > "$world/summary.txt"
}

world_totals() {
  count=$(awk '{ total += $3 } END { print total }' "$1/summary.txt")
  bundle_bytes=$(awk '{ total += $(NF-1) } END { print total }' "$1/summary.txt")
}

tmpfs_scratch() {
  local root=/dev/shm
  [[ -d "$root" ]] || root=${TMPDIR:-/tmp}
  scratch=$(mktemp -d "$root/packsplit-$1.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

web_bench_world() {
  local name=$1
  build=$(realpath "${2:-build/release}")
  local resources=${BENCH_RESOURCES:-100000} size=${BENCH_BYTES:-300M}
  world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}
  tmpfs_scratch "$name"
  ensure_world "$name" "$build" "$world" "$resources" "$size"
  [[ -d clients/web/node_modules/puppeteer-core ]] || (cd clients/web && npm ci --no-audit --no-fund)
}
