# The sample world the benchmarks share, sourced by them (not run on its own).
#
# ensure_world NAME BUILD_DIR WORLD_DIR RESOURCES BYTES: generates the world in the DAT form into
#   WORLD_DIR unless it is there already (cached between runs; NAME prefixes the message).
# world_totals WORLD_DIR: sets `count` (resources) and `bundle_bytes` (their bytes) from the
#   generator's summary.
# tmpfs_scratch NAME: makes a scratch directory on tmpfs (/dev/shm, else TMPDIR or /tmp), sets
#   `scratch` to it and removes it when the script exits.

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
