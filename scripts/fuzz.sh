#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`), replays every corpus, then fuzzes each target for
# FUZZ_SECONDS seconds on a working copy of its corpus.
#
#   scripts/fuzz.sh [NAME...]     NAME: a target without "_fuzz" (default: every target)
#
# Environment:
#   FUZZ_SECONDS   seconds of fuzzing per target (default 60; 0 replays the corpora only)
#   FUZZ_JOBS      targets fuzzed at once (default: the number of cores)
#   CMAKE_ARGS     extra arguments for `cmake --preset fuzz`
#
# Corpora: fuzz/corpus/NAME/ (hand-made and regression inputs, in the repository) and the
# generated seeds build/fuzz/fuzz/seeds/NAME/. Both are replayed input by input, then copied
# into the working corpus build/fuzz/work/NAME/, which is the only one that grows. Any crash,
# leak, timeout (-timeout=2) or out-of-memory (-rss_limit_mb=2048) fails the script; the input
# is saved under build/fuzz/artifacts/NAME/ and the log under build/fuzz/logs/NAME.log.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
bin=$build/fuzz
common_flags=(-rss_limit_mb=2048 -timeout=2)

# Per-target limits. The container readers take a whole file per input; larger inputs only make
# block chains longer, not different.
target_flags() {
  case "$1" in
    dat_database | wca_reader) echo "-max_len=16384" ;;
    *) echo "" ;;
  esac
}

# shellcheck disable=SC2086
cmake --preset fuzz ${CMAKE_ARGS:-} >/dev/null
cmake --build --preset fuzz --target fuzz-all

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name%_fuzz}")
  done
fi

mkdir -p "$build/logs" "$build/results"

# One target: replays its corpora, then fuzzes it. What it reports goes to its result file
# (standard output) and its failure line (standard error), printed in target order once all
# targets ended, so that the output is the same for any number of jobs.
fuzz_target() {
  local name=$1 exe=$bin/${1}_fuzz
  local log=$build/logs/$name.log artifacts=$build/artifacts/$name work=$build/work/$name
  if [[ ! -x $exe ]]; then
    echo "fuzz: no target $name" >&2
    return 1
  fi
  local -a flags
  read -r -a flags <<<"$(target_flags "$name")"
  flags=("${common_flags[@]}" "${flags[@]}")
  mkdir -p "$artifacts" "$work"

  local -a inputs=(fuzz/corpus/"$name"/* "$bin"/seeds/"$name"/*)
  if [[ ${#inputs[@]} -gt 0 ]] &&
    ! "$exe" "${flags[@]}" -artifact_prefix="$artifacts/" "${inputs[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $name: replaying its corpus failed (log $log)" >&2
    return 1
  fi
  echo "fuzz: $name: replayed ${#inputs[@]} inputs"
  [[ $seconds -gt 0 ]] || return 0

  [[ ${#inputs[@]} -eq 0 ]] || cp -n "${inputs[@]}" "$work"/
  if ! "$exe" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $name: finding saved under $artifacts/ (log $log)" >&2
    return 1
  fi
  # The last status line: "#RUNS DONE cov: C ft: F corp: N/SIZE ...".
  awk -v name="$name" '$2 == "DONE" {
      runs = substr($1, 2); cov = $4; ft = $6; corp = $8
    }
    END { printf "fuzz: %s: %s runs, cov %s, ft %s, corpus %s\n", name, runs, cov, ft, corp }' "$log"
}

# Targets run FUZZ_JOBS at a time (default: one per core); each still fuzzes for $seconds.
jobs=${FUZZ_JOBS:-$(nproc)}
results=$build/results
running=0
for name in "${names[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$results/$name.ok"
  (
    if fuzz_target "$name" >"$results/$name.out" 2>"$results/$name.err"; then
      touch "$results/$name.ok"
    fi
  ) &
  running=$((running + 1))
done
wait

failed=()
for name in "${names[@]}"; do
  cat "$results/$name.out"
  cat "$results/$name.err" >&2
  [[ -e $results/$name.ok ]] || failed+=("$name")
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
