#!/usr/bin/env bash
# Builds the Debian package once with CPack into a scratch directory and checks it: the control
# fields, a dependency for every shared library the packaged executable needs, exactly the
# installed files plus Debian's copyright and changelog, and no lintian error (warnings are
# printed for the log).
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
grep -qiE 'warning|error' "$work/cpack.log" && {
  cat "$work/cpack.log"
  echo "FAIL: CPack warns"
  exit 1
}
arch=$(dpkg --print-architecture)
deb=$work/wendlecrow-tools_${version}_${arch}.deb
[[ -f $deb ]] || {
  echo "FAIL: no $(basename "$deb") in: $(ls "$work")"
  exit 1
}

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == wendlecrow-tools ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', expected $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) == *'<'*@*'>' ]] || fail "Maintainer is '$(field Maintainer)'"
description=$(field Description)
[[ $(wc -l <<<"$description") -ge 2 ]] || fail "Description has no long text: $description"

# Every NEEDED library of the packaged executable must come from a package named in Depends,
# by its own name or by a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
dpkg-deb --extract "$deb" "$work/root"
depends=$(field Depends)
depend_names=$(sed 's/[,|]/\n/g; s/([^)]*)//g' <<<"$depends" | sed 's/[[:space:]]//g' | sort -u)
for library in $(objdump -p "$work/root/usr/bin/packsplit" | awk '$1 == "NEEDED" { print $2 }'); do
  owners=$(dpkg-query -S "*/$library" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/ //g' | sort -u)
  names=$(for owner in $owners; do
    echo "$owner"
    dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g'
  done | sort -u)
  comm -12 <(echo "$names") <(echo "$depend_names") | grep -q . ||
    fail "Depends names no package of $library (owners: ${owners//$'\n'/ }): $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $2 ":" $1 ":" $6 }' | LC_ALL=C sort)
expected="root/root:-rw-r--r--:./usr/share/bash-completion/completions/packsplit
root/root:-rw-r--r--:./usr/share/doc/wendlecrow-tools/changelog.gz
root/root:-rw-r--r--:./usr/share/doc/wendlecrow-tools/copyright
root/root:-rw-r--r--:./usr/share/man/man1/packsplit.1.gz
root/root:-rwxr-xr-x:./usr/bin/packsplit"
expected=$(LC_ALL=C sort <<<"$expected")
[[ "$contents" == "$expected" ]] || fail "package contents differ; expected:
$expected
packaged:
$contents"

# lintian refuses nothing as root but says so on standard error; its findings go to stdout.
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>/dev/null ||
  fail "lintian reports errors"
sed 's/^/lintian: /' "$work/lintian.log"

[[ $failures -eq 0 ]] && echo "deb: $(basename "$deb") holds the three files, depends on its libraries, no lintian error"
exit $((failures > 0))
