#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR), checks that the staged tree holds the
# executable, the manual page and the bash completion and nothing else, then runs the installed
# packsplit (its version, and a bake of a small generated world) and its completion on that bake.
#   install_test.sh BUILD_DIR SAMPLE_WORLD_EXE VERSION
set -euo pipefail
build=$1 sample_world=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage prefix=/opt/wendlecrow

fail() {
  echo "FAIL: $*"
  exit 1
}

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" ||
  fail "cmake --install: $(cat "$work/install.log")"

expected="$prefix/bin/packsplit
$prefix/share/bash-completion/completions/packsplit
$prefix/share/man/man1/packsplit.1.gz"
staged=$(cd "$stage" && find . ! -type d | sed 's:^\.::' | LC_ALL=C sort)
[[ "$staged" == "$expected" ]] || fail "staged tree differs; expected:
$expected
staged:
$staged"
[[ -z $(cd "$stage" && find . -type d -empty) ]] || fail "empty directories staged"

packsplit=$stage$prefix/bin/packsplit
[[ -x $packsplit ]] || fail "installed packsplit is not executable"
file "$packsplit" | grep -q ', stripped' || fail "installed packsplit is not stripped: $(file "$packsplit")"
gzip -t "$stage$prefix/share/man/man1/packsplit.1.gz" || fail "manual page is not a valid gzip file"

actual_version=$("$packsplit" --version)
[[ "$actual_version" == "wendlecrow-tools $version" ]] ||
  fail "installed --version prints '$actual_version', expected 'wendlecrow-tools $version'"

"$sample_world" --output "$work/world" --resources 300 --bytes 512K >/dev/null
summary=$(SOURCE_DATE_EPOCH=0 PACKSPLIT_LOG=off "$packsplit" --eor-portal "$work/world/client_portal.dat" \
  --eor-cell "$work/world/client_cell_1.dat" --eor-local "$work/world/client_local_English.dat" \
  --output "$work/out") || fail "bake with the installed packsplit failed: $summary"
grep -q "^packsplit: done — manifest v2, [0-9]* unique shards, [0-9]* boot covers, manifest.json at \"$work/out/manifest.json\"$" \
  <<<"$summary" || fail "unexpected bake output: $summary"
for path in manifest.json boot.wca manifest/eor-portal.bin manifest/eor-cell.bin manifest/eor-local.bin; do
  [[ -s $work/out/$path ]] || fail "the bake wrote no $path"
done
# The installed completion reads the namespaces of this real bake, labels and slugs, for
# `packsplit ls out `.
namespaces=$(cd "$work" && bash -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  COMP_WORDS=(packsplit ls out "") COMP_CWORD=3 COMP_LINE="packsplit ls out " COMP_POINT=17
  _packsplit packsplit "" out
  echo "${COMPREPLY[*]}"' _ "$stage$prefix/share/bash-completion/completions/packsplit")
[[ "$namespaces" == "eor-cell eor-local eor-portal eor/cell eor/local eor/portal" ]] ||
  fail "the installed completion offers '$namespaces' as namespaces of the bake"
echo "install: staged exactly the three files; the installed packsplit runs and bakes"
