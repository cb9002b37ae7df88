#!/usr/bin/env bash
# The bake benchmark. Generates (once, cached) a world in the DAT form and the archive form of
# the same resources; then, on each file system of BENCH_FS, with warm input (read once before
# every run, the page cache is not dropped), times BENCH_ROUNDS rounds of
#   read floor   bench/bake_floor without output: one read per input file, every resource reached
#   read         bench/read_input: the bake's read stage (our readers), once per job count
#   floor        bench/bake_floor: the same, plus SHA-256, one shard file per distinct content
#                and one link per resource
#   bake         packsplit (manifest v2), once per job count of BENCH_JOBS when it has --jobs
#   packs        the same bake with --packs, against the bake without (when it has --packs); the
#                rounds of the two bakes alternate, so that both meet the same moments of the machine
#   dir          the bake with --packs --directory, against --packs alone (when it has
#                --directory), its rounds alternating with the two others
#   re-bake      the same bake again into the directory of a finished one, input unchanged and
#                SOURCE_DATE_EPOCH fixed: every file is already right, so it costs reads only
# for each form, and prints the median wall time, the spread of the rounds, throughput, the
# largest peak memory and each median against its floor (the read rows against the read floor,
# the bakes against the floor). One traced bake per form counts the system calls that read
# input (strace).
#
#   scripts/bench.sh [BUILD_DIR]
#   environment: BENCH_RESOURCES (100000), BENCH_BYTES (300M), BENCH_ROUNDS (3),
#                BENCH_JOBS ("1 2"), BENCH_FS ("tmpfs worktree"), BENCH_DIR (build/bench-world)
set -euo pipefail
export SOURCE_DATE_EPOCH=1700000000  # re-bakes then rewrite nothing, manifest.json included

build=${1:-build/release}
resources=${BENCH_RESOURCES:-100000}
size=${BENCH_BYTES:-300M}
rounds=${BENCH_ROUNDS:-3}
jobs_list=${BENCH_JOBS:-1 2}
file_systems=${BENCH_FS:-tmpfs worktree}
bench_dir=${BENCH_DIR:-build/bench-world}
world=$bench_dir/r${resources}-b${size}
packsplit=$build/apps/tools/packsplit
floor_bin=$build/bench/bake_floor
scratch=$(mktemp -d "${TMPDIR:-/tmp}/packsplit-bench.XXXXXX")
roots=()
cleanup() { rm -rf "$scratch" "${roots[@]}"; }
trap cleanup EXIT

source "$(dirname "$0")/bench-world.sh"
ensure_world bench "$build" "$world" "$resources" "$size"
if [[ ! -f "$world/world.wca" ]]; then
  "$build/bench/wca_from_dats" --eor-portal "$world/client_portal.dat" \
    --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" \
    --output "$world/world.wca" > /dev/null
fi
world_totals "$world"
memory_limit_kb=$(awk -v b="$bundle_bytes" 'BEGIN { printf "%d", (1.15 * b + 64 * 1048576) / 1024 }')
has_jobs=no has_packs=no has_directory=no
"$packsplit" --help | grep -q -- '--jobs' && has_jobs=yes
"$packsplit" --help | grep -q -- '--packs' && has_packs=yes
"$packsplit" --help | grep -q -- '--directory' && has_directory=yes

# inputs FORM DIR: the input options of a form whose files lie in DIR.
inputs() {
  if [[ $1 == archive ]]; then
    echo "--input $2/world.wca"
  else
    echo "--eor-portal $2/client_portal.dat --eor-cell $2/client_cell_1.dat" \
      "--eor-local $2/client_local_English.dat"
  fi
}

# time_round OUT COMMAND...: one round of COMMAND, OUT removed first (kept when $keep_output is
# yes) and the input read; adds its wall time to $walls and raises $peak to its peak memory.
time_round() {
  local out=$1; shift
  [[ ${keep_output:-no} == yes ]] || rm -rf "$out"
  cat "${input_files[@]}" > /dev/null
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" > "$scratch/out" 2>&1 || {
    cat "$scratch/out"; exit 1; }
  local wall rss_kb
  read -r wall rss_kb < "$scratch/time"
  walls+=("$wall")
  ((rss_kb > peak)) && peak=$rss_kb
  return 0
}

# report NAME: prints one line for the rounds in $walls and $peak, with the median against
# $floor (named by $versus); leaves the median wall time in $median.
report() {
  local name=$1 spread
  read -r median spread < <(printf '%s\n' "${walls[@]}" | sort -g | awk '
    { w[NR] = $1 } END { m = w[int((NR + 1) / 2)]; printf "%s %.0f\n", m, 100 * (w[NR] - w[1]) / m }')
  awk -v n="$name" -v w="$median" -v s="$spread" -v k="$peak" -v b="$bundle_bytes" \
    -v c="$count" -v f="${floor:-0}" -v vs="${versus:-floor}" -v lim="$memory_limit_kb" \
    -v check="${check_memory:-no}" 'BEGIN {
    printf "  %-12s median %6.2f s  spread %3d%%  %7.0f res/s  %6.1f MB/s  peak %6.1f MiB (%.2f x bundle)",
      n, w, s, c / w, b / w / 1e6, k / 1024, k * 1024 / b
    if (f > 0) printf "  %.2f x %s", w / f, vs
    if (check == "yes") printf "  memory %s", (k <= lim ? "within limit" : "OVER LIMIT")
    printf "\n" }'
}

# measure NAME OUT COMMAND...: runs COMMAND $rounds times (time_round) and reports them.
measure() {
  local name=$1 out=$2; shift 2
  walls=() peak=0
  for ((r = 0; r < rounds; r++)); do time_round "$out" "$@"; done
  rm -rf "$out"
  report "$name"
}

# measure_bake_and_packs J OPTIONS...: the bake with --jobs J, the same bake with --packs and,
# when it has --directory, with --packs --directory, their rounds taken in turn so that all meet
# the same moments of a busy machine, then the re-bake. Prints the bake against the floor, the
# re-bake against the bake, the packs against the bake and the directory against the packs.
measure_bake_and_packs() {
  local j=$1; shift
  local bake_walls=() packs_walls=() directory_walls=() bake_peak=0 packs_peak=0 directory_peak=0 r
  for ((r = 0; r < rounds; r++)); do
    walls=("${bake_walls[@]}") peak=$bake_peak
    time_round "$root/out" "$packsplit" "$@" --output "$root/out" --jobs "$j"
    bake_walls=("${walls[@]}") bake_peak=$peak
    walls=("${packs_walls[@]}") peak=$packs_peak
    time_round "$root/out" "$packsplit" "$@" --output "$root/out" --jobs "$j" --packs
    packs_walls=("${walls[@]}") packs_peak=$peak
    [[ $has_directory == yes ]] || continue
    walls=("${directory_walls[@]}") peak=$directory_peak
    time_round "$root/out" "$packsplit" "$@" --output "$root/out" --jobs "$j" --packs --directory
    directory_walls=("${walls[@]}") directory_peak=$peak
  done
  rm -rf "$root/out"
  walls=("${bake_walls[@]}") peak=$bake_peak
  floor=$bake_floor report "--jobs $j"
  local fresh=$median
  "$packsplit" "$@" --output "$root/out" --jobs "$j" > /dev/null
  floor=$fresh versus=fresh keep_output=yes \
    measure "re-bake -j $j" "$root/out" "$packsplit" "$@" --output "$root/out" --jobs "$j"
  walls=("${packs_walls[@]}") peak=$packs_peak
  floor=$fresh versus="bake without packs" report "packs -j $j"
  [[ $has_directory == yes ]] || return 0
  local packed=$median
  walls=("${directory_walls[@]}") peak=$directory_peak
  floor=$packed versus="packs alone" report "dir -j $j"
}

# read_calls FORM DIR: the read-family system calls of one bake, traced.
read_calls() {
  if ! command -v strace > /dev/null; then
    echo "  read calls   (strace not installed; run scripts/setup.sh)"
    return
  fi
  # shellcheck disable=SC2046
  strace -f -c -o "$scratch/strace" -e trace=read,pread64,readv,preadv,preadv2 \
    "$packsplit" $(inputs "$1" "$2") --output "$scratch/traced" > /dev/null
  rm -rf "$scratch/traced"
  awk -v c="$count" '$NF == "total" { printf "  read calls   %d for %d resources (%.2f per resource)\n",
    $4, c, $4 / c }' "$scratch/strace"
}

echo "bench: $count resources, $bundle_bytes bytes; $rounds rounds per row, medians;" \
  "memory limit 1.15 x bundle + 64 MiB = $((memory_limit_kb / 1024)) MiB; $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $has_jobs == no ]] && echo "bench: $packsplit has no --jobs; one bake row per form"
for fs in $file_systems; do
  case $fs in
    tmpfs) root=$(mktemp -d /dev/shm/packsplit-bench.XXXXXX)
           cp "$world"/*.dat "$world/world.wca" "$root/" ;;
    worktree) root=$(mktemp -d "$bench_dir/run.XXXXXX")
              ln -s "$(realpath "$world")"/{client_portal.dat,client_cell_1.dat,client_local_English.dat,world.wca} "$root/" ;;
    *) echo "bench: unknown file system $fs (tmpfs, worktree)"; exit 2 ;;
  esac
  roots+=("$root")
  echo "bench: $fs ($(df --output=fstype "$root" | tail -1 | tr -d ' '), $root)"
  for form in archive dat; do
    read -ra options <<< "$(inputs "$form" "$root")"
    input_files=("$root"/*.dat)
    [[ $form == archive ]] && input_files=("$root/world.wca")
    echo " $form form"
    floor=0 check_memory=no
    measure "read floor" "$root/out" "$floor_bin" "${options[@]}"
    read_floor=$median
    for j in $jobs_list; do
      floor=$read_floor measure "read -j $j" "$root/out" "$build/bench/read_input" "${options[@]}" --jobs "$j"
    done
    floor=0 measure "floor" "$root/out" "$floor_bin" "${options[@]}" --output "$root/out"
    floor=$median check_memory=yes bake_floor=$median
    if [[ $has_jobs == yes ]]; then
      for j in $jobs_list; do
        if [[ $has_packs == yes ]]; then
          measure_bake_and_packs "$j" "${options[@]}"
          continue
        fi
        floor=$bake_floor
        measure "--jobs $j" "$root/out" "$packsplit" "${options[@]}" --output "$root/out" --jobs "$j"
        fresh=$median
        "$packsplit" "${options[@]}" --output "$root/out" --jobs "$j" > /dev/null
        floor=$median versus=fresh keep_output=yes \
          measure "re-bake -j $j" "$root/out" "$packsplit" "${options[@]}" --output "$root/out" \
          --jobs "$j"
      done
    else
      measure "bake" "$root/out" "$packsplit" "${options[@]}" --output "$root/out"
    fi
    [[ $fs == "${file_systems%% *}" ]] && read_calls "$form" "$root"
  done
done
echo "bench: targets --jobs 1 <= 1.15 x floor, --jobs 2 <= 0.85 x floor (the floor is single-threaded)," \
  "re-bake <= 0.33 x fresh, packs <= 1.3 x the bake without packs," \
  "directory <= 1.1 x packs alone"
