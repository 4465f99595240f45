#!/usr/bin/env bash
# The Ansible collection kestrine.core driven by the real ansible-playbook
# (/usr/bin, Debian's ansible-core) over four simulated hosts, each an install
# root of its own with the real bun and the service under test, against a
# local registry on 127.0.0.1. Also runs the example docs/rolling-update.yml.
#   run.sh KESTRINE_CORE NPM_TOOLS
# KESTRINE_CORE is the built service; NPM_TOOLS holds node_modules/.bin/bun and
# verdaccio (the pinned tools). Runs as root: every host is a private mount
# namespace with its own directory bound onto /opt. KESTRINE_FLEET_KEEP=1
# keeps the work directory: each play's output and record (out/), the hosts,
# the registry's log.
#
# A host is hosts/hostN/ in the work directory:
#   opt/kestrine/  its install root (seen as /opt/kestrine), with bunfig.toml
#   bin/           first on PATH: bun, and a systemctl that reports the agent
#                  as running, except on the faulty host once 2.0.0 runs
#   python         its ansible_python_interpreter: enters the namespace,
#                  binds opt/ onto /opt, runs /usr/bin/python3
#   fault          present: the host's agent fails at 2.0.0
# check.py checks each play from its record (callback_plugins/fleet_record.py)
# and the versions on each host's disk.
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 KESTRINE_CORE NPM_TOOLS" >&2; exit 2; }
core=$(readlink -f "$1")
tools=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bun=$(readlink -f "$tools/node_modules/.bin/bun")
verdaccio=$tools/node_modules/.bin/verdaccio
check=$here/check.py
for f in "$core" "$bun" "$verdaccio"; do [[ -x $f ]] || { echo "not executable: $f" >&2; exit 2; }; done
[[ $(id -u) == 0 ]] || { echo "run.sh binds directories onto /opt in private mount namespaces: run it as root" >&2; exit 2; }

umask 022
started=$SECONDS
work=$(mktemp -d /tmp/kestrine-fleet.XXXXXX)
chmod 755 "$work"
registry_pid=
cleanup() {
  local status=$?
  if [[ -n $registry_pid ]]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  if [[ $status -ne 0 ]]; then
    echo "run.sh: failed (status $status); KESTRINE_FLEET_KEEP=1 keeps the work directory. Registry log:" >&2
    tail -n 20 "$work/registry/registry.log" >&2 2>/dev/null || true
  fi
  if [[ ${KESTRINE_FLEET_KEEP:-} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "run.sh: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# Nothing of npm, bun or ansible outside the work directory.
mkdir -p "$work/home" "$work/tmp" "$work/out"
export HOME=$work/home TMPDIR=$work/tmp
unset npm_config_userconfig NPM_CONFIG_USERCONFIG BUN_INSTALL_CACHE_DIR ANSIBLE_CONFIG || true
export KESTRINE_LOG=warn

# --- The registry ------------------------------------------------------------
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/
mkdir -p "$work/registry"
cat > "$work/registry/config.yaml" <<'EOF'
storage: ./storage
auth:
  htpasswd:
    file: ./htpasswd
uplinks: {}
packages:
  '**':
    access: $all
    publish: $authenticated
log: { type: stdout, format: pretty, level: warn }
EOF
(cd "$work/registry" && exec "$verdaccio" --config ./config.yaml --listen "127.0.0.1:$port" > registry.log 2>&1) &
registry_pid=$!
for _ in $(seq 300); do curl -sf "${url}-/ping" > /dev/null && break; sleep 0.1; done
curl -sf "${url}-/ping" > /dev/null || { echo "the registry did not start" >&2; exit 1; }

password=pw-$RANDOM$RANDOM$RANDOM
token=$(curl -sf -XPUT -H 'Content-Type: application/json' "${url}-/user/org.couchdb.user:publisher" \
  -d "{\"name\":\"publisher\",\"password\":\"$password\"}" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
echo "//127.0.0.1:$port/:_authToken=$token" > "$work/registry/npmrc"

# VERSION TAG [POSTINSTALL]: publishes @tavrin/agent VERSION under TAG.
publish() {
  local dir=$work/packages/agent-$1
  mkdir -p "$dir/dist"
  /usr/bin/python3 - "$dir/package.json" "$1" "${3:-}" <<'EOF'
import json, sys
path, version, postinstall = sys.argv[1:]
manifest = {"name": "@tavrin/agent", "version": version, "main": "dist/index.js"}
if postinstall:
    manifest["scripts"] = {"postinstall": postinstall}
with open(path, "w") as f:
    json.dump(manifest, f)
EOF
  echo "module.exports = \"@tavrin/agent@$1\";" > "$dir/dist/index.js"
  (cd "$dir" && npm publish --registry "$url" --userconfig "$work/registry/npmrc" --tag "$2" > publish.log 2>&1) ||
    { cat "$dir/publish.log" >&2; exit 1; }
}
# latest ends at 2.0.0; 2.1.0's postinstall fails, so installing it fails
# and the root is put back.
publish 1.0.0 latest
publish 1.1.0 latest
publish 2.1.0 broken 'exit 3'
publish 2.0.0 latest
tags=$(curl -sf "${url}@tavrin%2fagent" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["dist-tags"])')
[[ $tags == "{'latest': '2.0.0', 'broken': '2.1.0'}" ]] || { echo "dist-tags: $tags" >&2; exit 1; }

# --- The hosts ---------------------------------------------------------------
hosts=(host1 host2 host3 host4)
faulty=host4
for name in "${hosts[@]}"; do
  h=$work/hosts/$name
  mkdir -p "$h/opt/kestrine" "$h/bin" "$h/bun-cache"
  printf '%s' '{"name":"kestrine-root","private":true,"trustedDependencies":["@tavrin/agent"]}' > "$h/opt/kestrine/package.json"
  cat > "$h/opt/kestrine/bunfig.toml" <<EOF
[install.cache]
dir = "$h/bun-cache"
disableManifest = true

[install.scopes]
"@tavrin" = "$url"
EOF
  ln -s "$bun" "$h/bin/bun"
  pid=$((4200 + ${name#host}))
  cat > "$h/bin/systemctl" <<EOF
#!/bin/sh
# $name's service manager: only "show agent" is asked.
[ "\$1 \$2 \$3" = "show agent --property=ActiveState,SubState,MainPID" ] || { echo "unexpected: systemctl \$*" >&2; exit 1; }
version=\$(/usr/bin/python3 -c 'import json; print(json.load(open("/opt/kestrine/node_modules/@tavrin/agent/package.json"))["version"])' 2>/dev/null)
if [ -e $h/fault ] && [ "\$version" = 2.0.0 ]; then
  printf 'ActiveState=failed\nSubState=failed\nMainPID=0\n'
else
  printf 'ActiveState=active\nSubState=running\nMainPID=$pid\n'
fi
EOF
  chmod 755 "$h/bin/systemctl"
  cat > "$h/python" <<EOF
#!/bin/sh
# $name: its own /opt, its own tools first on PATH.
exec unshare --mount --propagation private /bin/sh -c 'mount --bind "\$0" /opt && PATH=$h/bin:\$PATH && export PATH && exec /usr/bin/python3 "\$@"' $h/opt "\$@"
EOF
  chmod 755 "$h/python"
done
touch "$work/hosts/$faulty/fault"

{
  echo "[fleet]"
  for name in "${hosts[@]}"; do
    echo "$name ansible_python_interpreter=$work/hosts/$name/python kestrine_core=$core"
  done
  echo
  echo "[fleet:vars]"
  echo "ansible_connection=local"
} > "$work/inventory.ini"

# --- Ansible -----------------------------------------------------------------
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_COLLECTIONS_PATH=$work/collections
cat > "$ANSIBLE_CONFIG" <<EOF
[defaults]
inventory = $work/inventory.ini
collections_path = $work/collections
collections_scan_sys_path = False
local_tmp = $work/tmp/ansible-local
remote_tmp = $work/tmp/ansible-remote
callback_plugins = $here/callback_plugins
callbacks_enabled = fleet_record
forks = 4
retry_files_enabled = False
nocolor = True

[connection]
pipelining = True
EOF

# The collection as shipped: built, then installed from its tarball.
ansible-galaxy collection build "$repo/ansible/ansible_collections/kestrine/core" --output-path "$work/dist" > "$work/out/galaxy-build.log"
ansible-galaxy collection install --offline -p "$work/collections" "$work"/dist/kestrine-core-*.tar.gz > "$work/out/galaxy-install.log"
[[ -f $work/collections/ansible_collections/kestrine/core/plugins/modules/package.py ]]

# NAME EXPECTED_STATUS PLAYBOOK [ARGS...]: runs a playbook, prints its recap
# and keeps its output (out/NAME.log) and record (out/NAME.json).
play() {
  local name=$1 expected=$2 status=0
  shift 2
  KESTRINE_FLEET_RECORD=$work/out/$name.json ansible-playbook "$@" > "$work/out/$name.log" 2>&1 || status=$?
  echo "== $name: ansible-playbook ${*##*/} (status $status)"
  sed -n '/^PLAY RECAP/,$p' "$work/out/$name.log" | sed '/^$/d'
  if [[ $status -ne $expected ]]; then
    echo "expected status $expected; the run's output:" >&2
    cat "$work/out/$name.log" >&2
    exit 1
  fi
}
verify() { /usr/bin/python3 "$check" "$1" "$work"; }

package=$here/package.yml
# NAME STATUS PLAYBOOK [ARGS...]: a play that must leave the roots' files as
# they were, checked.
unchanged() {
  /usr/bin/python3 "$check" snapshot "$work"
  play "$@"
  verify "$1"
}
# A check-mode play: changes nothing, predicts the real play that follows.
predict() { unchanged "$@" --check; }
# a. Fresh hosts: present 1.0.0, predicted, then run.
predict a-check 0 "$package" --diff -e state=present -e version=1.0.0
verify a-check-fresh
play a-present 0 "$package" --diff -e state=present -e version=1.0.0
verify a-present
# b. The same play again changes nothing.
play b-again 0 "$package" -e state=present -e version=1.0.0
verify b-again
# c. Latest, then back to what ran before, then back again: nothing left to
# go back to.
predict c-latest-check 0 "$package" --diff -e state=latest
play c-latest 0 "$package" --diff -e state=latest
verify c-latest
predict c-rolled-back-check 0 "$package" --diff -e state=rolled_back
play c-rolled-back 0 "$package" --diff -e state=rolled_back
verify c-rolled-back
play c-rolled-back-again 0 "$package" --diff -e state=rolled_back
verify c-rolled-back-again
# d. Failures name their kind and leave the root as it was, byte for byte:
# a version whose postinstall fails (the root is put back), a version the
# registry does not have (predicted by check mode).
unchanged d-broken 2 "$package" -e state=present -e version=2.1.0
predict d-missing-check 2 "$package" -e state=present -e version=9.9.9
unchanged d-missing 2 "$package" -e state=present -e version=9.9.9
# e. What each host runs, whether its files are intact, whether it is healthy.
play e-info 0 "$here/info.yml"
verify e-info
# f. The example rolling update. To the broken version: the first batch
# fails its update and the rollout stops there.
rolling=("$repo/docs/rolling-update.yml" -e kestrine_hosts=fleet -e kestrine_health_retries=1 -e kestrine_health_delay=1)
play f-rolling-broken 2 "${rolling[@]}" -e kestrine_version=2.1.0
verify f-rolling-broken
# To latest: the second batch's faulty host fails the health gate, its batch
# goes back to 1.0.0 and the rollout stops.
play f-rolling 2 "${rolling[@]}"
verify f-rolling
# Once the host is mended the rollout finishes; once more, it has nothing to do.
rm "$work/hosts/$faulty/fault"
play f-rolling-mended 0 "${rolling[@]}"
verify f-rolling-mended
play f-rolling-again 0 "${rolling[@]}"
verify f-rolling-again
# g. Back to the pinned version; the same play once more changes nothing.
play g-present 0 "$package" -e state=present -e version=1.0.0
verify g-present
play g-again 0 "$package" -e state=present -e version=1.0.0
verify g-again

echo "fleet run passed in $((SECONDS - started)) s"
