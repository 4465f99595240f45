#!/usr/bin/env bash
# Installs the Debian packages this project needs on a fresh Debian 12
# machine. Safe to run again: installed packages are skipped.
#
#   scripts/install-deps.sh          what building kestrine-core and kestrine
#                                    (and their Debian package) needs
#   scripts/install-deps.sh --tests  that, and what the tests, the sanitizer
#                                    and fuzz builds and the benchmarks need
#                                    (scripts/test.sh asks for this)
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev nettle-dev libcli11-dev
  file
)
tests=(
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  clang libclang-rt-14-dev
  util-linux jq curl openssl procps time bc python3 python3-fusepy dpkg-dev lintian man-db binutils
  nodejs npm
  ansible-core python3-venv python3-voluptuous python3-pytest pycodestyle yamllint pylint shellcheck
)

case ${1:-} in
  "") packages=("${build[@]}") ;;
  --tests) packages=("${build[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside the archive; only install them when absent.
command -v node >/dev/null && missing=("${missing[@]/nodejs}")
command -v npm >/dev/null && missing=("${missing[@]/npm}")
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
