#!/usr/bin/env bash
# Sources the bash completion of packsplit and checks what it offers for a table of command
# lines, in a scratch directory holding a few files and directories.
#   completion_test.sh COMPLETION_FILE
set -euo pipefail
completion_file=$(realpath "$1")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir out old new
touch client_portal.dat client_cell_1.dat bundle.wca notes.txt page.html
# The part of a version-2 manifest.json that lists the namespaces, as a bake writes it.
cat >out/manifest.json <<'JSON'
{
  "version": 2,
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/portal",
    "plain"
  ],
  "catalog_url_template": "manifest/{namespace_slug}.bin"
}
JSON

# bash-completion's helpers (_init_completion, _filedir) are what the completion is written for.
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=../packsplit.bash-completion
source "$completion_file"

# Runs the completion for the command line $1, the cursor at its end, and prints the sorted
# candidates on one line.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _packsplit packsplit "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed 's:/$::' | sort | paste -sd' '
}

failures=0
# command line | expected candidates, sorted
cases=(
  'packsplit --ma|--manifest-version'
  'packsplit --eor-|--eor-cell --eor-local --eor-portal'
  'packsplit --p|--packs --prune'
  'packsplit --di|--directory'
  'packsplit --manifest-version |1 2'
  'packsplit --output |new old out'
  'packsplit --eor-portal out --output |new old out'
  'packsplit --eor-portal |client_cell_1.dat client_portal.dat new old out'
  'packsplit --input |bundle.wca new old out'
  'packsplit --boot-landblock |'
  'packsplit v|verify'
  'packsplit |cat diff keygen ls publish report verify'
  'packsplit r|report'
  'packsplit report --|--base --boot-landblock --help --output'
  'packsplit report |new old out'
  'packsplit report --base |new old out'
  'packsplit report --output |new old out page.html'
  'packsplit report --output page.html --base old |new old out'
  'packsplit report --base old out |'
  'packsplit report --boot-landblock |'
  'packsplit p|publish'
  'packsplit publish --|--addressing --allow-unsigned --dry-run --endpoint --help --jobs --links --prune --region --timeout'
  'packsplit publish |new old out'
  'packsplit publish out |'
  'packsplit publish --links |copy none'
  'packsplit publish --addressing v|virtual'
  'packsplit publish --endpoint |'
  'packsplit publish --endpoint http://h --region auto |new old out'
  'packsplit --output out |'
  'packsplit verify --|--help --jobs --key --min-version'
  'packsplit verify --key |bundle.wca client_cell_1.dat client_portal.dat new notes.txt old out page.html'
  'packsplit verify --key k.pub --min-version 3 |new old out'
  'packsplit --sign-key |bundle.wca client_cell_1.dat client_portal.dat new notes.txt old out page.html'
  'packsplit --expires |'
  'packsplit --re|--release-version'
  'packsplit k|keygen'
  'packsplit keygen |bundle.wca client_cell_1.dat client_portal.dat new notes.txt old out page.html'
  'packsplit verify |new old out'
  'packsplit verify out |'
  'packsplit diff --|--files --help --json'
  'packsplit diff old |new old out'
  'packsplit diff --json old |new old out'
  'packsplit diff old new |'
  'packsplit ls out |eor-cell eor-portal eor/cell eor/portal plain'
  'packsplit cat out eor/p|eor/portal'
  'packsplit cat out eor-p|eor-portal'
  'packsplit cat --help out |eor-cell eor-portal eor/cell eor/portal plain'
  'packsplit cat out eor/cell |'
  'packsplit cat out eor-cell |'
  'packsplit ls old |'
  'packsplit ls http://host/tree |'
  'packsplit --output verify --p|--packs --prune'
  'packsplit --output=|new old out'
  'packsplit --manifest-version=|1 2'
  'packsplit verify --jobs 4 |new old out'
)
for case in "${cases[@]}"; do
  line=${case%%|*}
  expected=${case#*|}
  actual=$(complete_line "$line")
  if [[ "$actual" != "$expected" ]]; then
    echo "FAIL: '$line' completes to '$actual', expected '$expected'"
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "completion: all command lines complete as expected"
exit $((failures > 0))
