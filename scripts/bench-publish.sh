#!/usr/bin/env bash
# The publish benchmark: generates (once, cached) a sample world of BENCH_RESOURCES resources,
# bakes it, starts the loopback object store of the tests (Swift with its S3 API,
# testing/swift/swift_host.py), then times, at the same concurrency (PUBLISH_JOBS):
#   - `packsplit publish` of the tree into an empty bucket;
#   - `aws s3 cp --recursive` of the same directory into another empty bucket (it follows the
#     convention links, so it sends as many objects, each link as a full body);
#   - `packsplit publish` of the same tree again (nothing to do), with the requests the store
#     logged for it.
# and prints objects/s of both uploads and the requests and seconds of the re-publish.
#
#   scripts/bench-publish.sh [BUILD_DIR]   (environment: BENCH_RESOURCES, BENCH_BYTES, BENCH_DIR,
#                                           PUBLISH_JOBS)
set -euo pipefail

build=${1:-build/release}
resources=${BENCH_RESOURCES:-3000}
size=${BENCH_BYTES:-12M}
jobs=${PUBLISH_JOBS:-16}
world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench-publish.XXXXXX")
store_pid=""
cleanup() {
  [[ -n "$store_pid" ]] && kill "$store_pid" 2>/dev/null && wait "$store_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

source "$here/bench-world.sh"
ensure_world bench-publish "$build" "$world" "$resources" "$size"
"$build/apps/tools/packsplit" --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" \
  --output "$scratch/tree" > /dev/null
objects=$(find "$scratch/tree" \( -type f -o -type l \) | wc -l)
bytes=$(find -L "$scratch/tree" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
echo "bench-publish: a tree of $objects objects ($bytes bytes, links counted as copies), $jobs transfers at once"

mkdir -p "$scratch/store"
/usr/bin/python3 "$here/../testing/swift/swift_host.py" "$scratch/store" > "$scratch/store.log" 2>&1 &
store_pid=$!
for _ in $(seq 1200); do
  [[ -f "$scratch/store/ready" ]] && break
  kill -0 "$store_pid" 2>/dev/null || { cat "$scratch/store.log"; exit 1; }
  sleep 0.05
done
port=$(cat "$scratch/store/ready")
endpoint="http://127.0.0.1:$port"
log="$scratch/store/log/swift.log"
token=$(curl -sf -D - -o /dev/null -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" \
  "$endpoint/auth/v1.0" | tr -d '\r' | awk -F': ' 'tolower($1) == "x-auth-token" { print $2 }')
for bucket in bench-publish bench-awscli; do
  curl -sf -X PUT -H "X-Auth-Token: $token" "$endpoint/v1/AUTH_test/$bucket" > /dev/null
done

export AWS_ACCESS_KEY_ID=test:tester AWS_SECRET_ACCESS_KEY=testing AWS_REGION=us-east-1
export AWS_CONFIG_FILE="$scratch/aws-config"
printf '[default]\ns3 =\n  max_concurrent_requests = %s\n' "$jobs" > "$AWS_CONFIG_FILE"

# run NAME COUNT COMMAND...: prints wall time and objects/s; leaves the time in $wall.
run() {
  local name=$1 count=$2; shift 2
  /usr/bin/time -f "%e %U %S" -o "$scratch/time" "$@" > "$scratch/out" 2>&1 || {
    cat "$scratch/out"; exit 1; }
  read -r wall user_s sys_s < "$scratch/time"
  awk -v n="$name" -v w="$wall" -v c="$count" -v u="$user_s" -v s="$sys_s" 'BEGIN {
    printf "%-22s wall %7.2f s  client cpu %6.2f s  %7.1f objects/s\n", n, w, u + s, c / w }'
}
# The client requests the store logged for bucket $1 from line $2 of its log on.
requests() {
  tail -n +"$2" "$log" | grep -c "proxy-server: 127.0.0.1 127.0.0.1 .* /$1[/?%]" || true
}

run "packsplit publish" "$objects" "$build/apps/tools/packsplit" publish --jobs "$jobs" \
  --endpoint "$endpoint" "$scratch/tree" s3://bench-publish/live
publish_wall=$wall
run "aws s3 cp --recursive" "$objects" aws s3 cp --recursive --only-show-errors \
  --endpoint-url "$endpoint" "$scratch/tree" s3://bench-awscli/live
aws_wall=$wall
sleep 1  # the store logs each answer just after sending it
mark=$(($(wc -l < "$log") + 1))
run "publish, unchanged" "$objects" "$build/apps/tools/packsplit" publish --jobs "$jobs" \
  --endpoint "$endpoint" "$scratch/tree" s3://bench-publish/live
sleep 1
sent=$(requests bench-publish "$mark")
writes=$(tail -n +"$mark" "$log" | grep "proxy-server: 127.0.0.1 127.0.0.1 " |
  grep -c " \(PUT\|POST\|DELETE\) /bench-publish" || true)
awk -v p="$publish_wall" -v a="$aws_wall" -v c="$objects" -v r="$sent" -v w="$writes" \
  -v u="$wall" 'BEGIN {
  printf "bench-publish: publish %.1f objects/s, aws s3 cp %.1f objects/s (ratio %.2f, target >= 1.00)\n",
    c / p, c / a, a / p
  printf "bench-publish: unchanged re-publish of %d objects: %d requests (target: %d listings and a few GETs), %d writes (target 0), %.2f s\n",
    c, r, int((c + 999) / 1000), w, u }'
