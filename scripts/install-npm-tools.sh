#!/usr/bin/env bash
# Installs the pinned package manager and local registry used by the tests
# into a directory inside the build tree (never globally).
set -euo pipefail
dir=${1:?usage: install-npm-tools.sh DIR}
BUN_VERSION=1.4.5
VERDACCIO_VERSION=5.33.0

mkdir -p "$dir"
cd "$dir"
stamp="bun-$BUN_VERSION verdaccio-$VERDACCIO_VERSION"
if [[ -f .installed && "$(cat .installed)" == "$stamp" && -x node_modules/.bin/bun ]]; then
  exit 0
fi
[[ -f package.json ]] || echo '{"name":"kestrine-test-tools","private":true}' > package.json
npm install --no-audit --no-fund --loglevel=error --save-exact \
  "bun@$BUN_VERSION" "verdaccio@$VERDACCIO_VERSION"
node_modules/.bin/bun --version >/dev/null
echo "$stamp" > .installed
