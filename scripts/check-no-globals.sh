#!/usr/bin/env bash
# Fails when an object file of the bake's output code (apps/tools/src/packsplit) defines mutable
# static storage: a namespace-scope variable, a static member or a function-local static (a
# symbol in a writable data section). The output tree's state lives in its OutputTree object;
# nothing is process-wide.
#
# Usage: check-no-globals.sh LIBRARY.a   (the tools library)
# progress.cpp is the one exception: the progress line belongs to the process's one terminal.
set -euo pipefail
library=$1
source_dir=$(cd "$(dirname "$0")/../apps/tools/src/packsplit" && pwd)
allowed=progress.cpp.o

members=()
for source in "$source_dir"/*.cpp; do
  name=$(basename "$source").o
  [[ $name == "$allowed" ]] || members+=("$name")
done

# objdump -t lists each member ("x.cpp.o:     file format ...") and its symbols with their
# sections; writable ones are .bss and .data (and their thread-local kin), not .data.rel.ro.
found=$(objdump -t -C "$library" | awk -v list="${members[*]}" '
  BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) wanted[names[i]] = 1 }
  /file format/ { member = $1; sub(/:$/, "", member); next }
  !(member in wanted) { next }
  / O / {
    for (f = 1; f <= NF; f++) if ($f ~ /^\./) { section = $f; break }
    if (section ~ /^\.(bss|data|tbss|tdata)(\.|$)/ && section !~ /^\.data\.rel\.(ro|local\.DW\.ref\.)/) print member ": " $0
  }')
if [[ -n $found ]]; then
  echo "mutable static storage in the output code:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no mutable static storage in ${#members[@]} object files of the output code"
