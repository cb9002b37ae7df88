#!/usr/bin/env bash
# Installs the Debian packages the build, the tests (among them the loopback object store:
# python3-swift, memcached; botocore as reference signer; openssl and jq for the signed-release
# check docs/format.md describes), the benchmarks (awscli) and the fuzzers
# need, ccache (which the build uses when present), and the npm packages of the web client library
# (clients/web).
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 ccache
  clang-14 libclang-rt-14-dev
  libzstd-dev zstd libssl-dev zlib1g-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  time nginx-light strace rsync chromium libcurl4-openssl-dev
  python3-swift memcached python3-botocore awscli
  dpkg-dev file lintian mandoc groff-base man-db bash-completion jq openssl
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# Node.js may come from elsewhere than Debian (with its own npm): only its commands are checked.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web client's npm packages, exactly as the lock file pins them; again after the lock changed.
web=clients/web
cd "$(dirname "$0")/.."
if [[ ! $web/node_modules/.package-lock.json -nt $web/package-lock.json ]]; then
  echo "setup: installing the npm packages of $web" >&2
  (cd $web && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
