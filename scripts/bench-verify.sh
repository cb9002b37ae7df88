#!/usr/bin/env bash
# The verify benchmark: generates (once, cached) a sample world of BENCH_RESOURCES resources,
# bakes it into a fresh directory (timed: the yardstick), then times `packsplit verify` on that
# directory and through nginx on a free loopback port, and prints resources/s and MB/s of each.
#
#   scripts/bench-verify.sh [BUILD_DIR]   (environment: BENCH_RESOURCES, BENCH_BYTES, BENCH_DIR,
#                                          VERIFY_JOBS)
set -euo pipefail

build=${1:-build/release}
resources=${BENCH_RESOURCES:-100000}
size=${BENCH_BYTES:-400M}
jobs=${VERIFY_JOBS:-8}
world=${BENCH_DIR:-build/bench-world}/r${resources}-b${size}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench-verify.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

source "$(dirname "$0")/bench-world.sh"
ensure_world bench-verify "$build" "$world" "$resources" "$size"
world_totals "$world"

# run NAME COMMAND...: prints wall time, throughput and peak memory; leaves the time in $wall.
run() {
  local name=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$scratch/time" "$@" > "$scratch/out" 2>&1 || {
    cat "$scratch/out"; exit 1; }
  read -r wall rss_kb user_s sys_s < "$scratch/time"
  awk -v n="$name" -v w="$wall" -v k="$rss_kb" -v b="$bundle_bytes" -v c="$count" \
    -v u="$user_s" -v s="$sys_s" 'BEGIN {
    printf "%-12s wall %6.2f s  cpu %6.2f s  %7.0f resources/s  %6.1f MB/s  peak %6.1f MiB\n",
      n, w, u + s, c / w, b / w / 1e6, k / 1024 }'
}

echo "bench-verify: bundle of about $count resources, $bundle_bytes bytes"
run "bake v2" "$build/apps/tools/packsplit" --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" \
  --output "$scratch/tree"
bake=$wall
run "verify disk" "$build/apps/tools/packsplit" verify "$scratch/tree"
disk=$wall

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$scratch/nginx"
user_line=""; [[ $(id -u) -eq 0 ]] && user_line="user root;"
cat > "$scratch/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $scratch/tree; disable_symlinks off; }
}
CONF
/usr/sbin/nginx -c "$scratch/nginx/nginx.conf" -p "$scratch/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
run "verify http" "$build/apps/tools/packsplit" verify --jobs "$jobs" "http://127.0.0.1:$port"
http=$wall
awk -v b="$bake" -v d="$disk" -v h="$http" -v c="$count" 'BEGIN {
  printf "bench-verify: disk/bake %.2f (target <= 1.00)  http %.0f resources/s (target >= 5000)\n",
    d / b, c / h }'
