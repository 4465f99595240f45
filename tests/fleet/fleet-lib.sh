# shellcheck shell=bash disable=SC2154
# The simulated fleet shared by run.sh and measure.sh: a local registry, hosts
# that are each a private mount namespace with its own install root, the real
# bun and a fake service manager, and ansible-playbook set up to reach them.
# Sourced, after `set -euo pipefail`, with these set:
#   core    the built kestrine-core       tools   NPM_TOOLS (bun, verdaccio)
#   here    tests/fleet                   repo    the repository
# fleet_start sets work (the work directory, removed at exit unless
# KESTRINE_FLEET_KEEP=1) and url (the registry). (SC2154: those four come
# from the script that sources this one.)
#
# A host is hosts/hostN/ in the work directory:
#   opt/kestrine/  its install root (seen as /opt/kestrine), with bunfig.toml
#   bin/           first on PATH: bun, and systemctl (fake_systemctl.py)
#   python         its ansible_python_interpreter: enters the namespace,
#                  binds opt/ onto /opt, runs /usr/bin/python3
#   running/NAME   the version the service NAME runs (see fake_systemctl.py)
#   systemctl.log  every call of its systemctl
#   fault          present: the host's agent fails at 2.0.0

fleet_start() {
  bun=$(readlink -f "$tools/node_modules/.bin/bun")
  verdaccio=$tools/node_modules/.bin/verdaccio
  for f in "$core" "$bun" "$verdaccio"; do [[ -x $f ]] || { echo "not executable: $f" >&2; exit 2; }; done
  [[ $(id -u) == 0 ]] || { echo "$0 binds directories onto /opt in private mount namespaces: run it as root" >&2; exit 2; }
  umask 022
  work=$(mktemp -d /tmp/kestrine-fleet.XXXXXX)
  chmod 755 "$work"
  registry_pid=
  trap fleet_cleanup EXIT
  trap 'echo "$0: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
  # Nothing of npm, bun or ansible outside the work directory.
  mkdir -p "$work/home" "$work/tmp" "$work/out"
  export HOME=$work/home TMPDIR=$work/tmp
  unset npm_config_userconfig NPM_CONFIG_USERCONFIG BUN_INSTALL_CACHE_DIR ANSIBLE_CONFIG || true
  export KESTRINE_LOG=warn
  fleet_registry
}

fleet_cleanup() {
  local status=$?
  if [[ -n $registry_pid ]]; then kill "$registry_pid" 2>/dev/null || true; wait "$registry_pid" 2>/dev/null || true; fi
  if [[ $status -ne 0 ]]; then
    echo "$0: failed (status $status); KESTRINE_FLEET_KEEP=1 keeps the work directory. Registry log:" >&2
    tail -n 20 "$work/registry/registry.log" >&2 2>/dev/null || true
  fi
  if [[ ${KESTRINE_FLEET_KEEP:-} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

fleet_registry() {
  local password token
  registry_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url=http://127.0.0.1:$registry_port/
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
  registry_serve
  password=pw-$RANDOM$RANDOM$RANDOM
  token=$(curl -sf -XPUT -H 'Content-Type: application/json' "${url}-/user/org.couchdb.user:publisher" \
    -d "{\"name\":\"publisher\",\"password\":\"$password\"}" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
  echo "//127.0.0.1:$registry_port/:_authToken=$token" > "$work/registry/npmrc"
}

# Starts the registry on its port, with what it stored before.
registry_serve() {
  (cd "$work/registry" && exec "$verdaccio" --config ./config.yaml --listen "127.0.0.1:$registry_port" >> registry.log 2>&1) &
  registry_pid=$!
  for _ in $(seq 300); do curl -sf "${url}-/ping" > /dev/null && break; sleep 0.1; done
  curl -sf "${url}-/ping" > /dev/null || { echo "the registry did not start" >&2; exit 1; }
}

# Stops it: its port refuses connections until registry_serve.
registry_stop() {
  kill "$registry_pid"
  wait "$registry_pid" 2>/dev/null || true
  registry_pid=
}

# NAME VERSION TAG [POSTINSTALL]: publishes @tavrin/NAME VERSION under TAG.
publish() {
  local dir=$work/packages/$1-$2
  mkdir -p "$dir/dist"
  /usr/bin/python3 - "$dir/package.json" "$1" "$2" "${4:-}" <<'EOF'
import json, sys
path, name, version, postinstall = sys.argv[1:]
manifest = {"name": "@tavrin/" + name, "version": version, "main": "dist/index.js"}
if postinstall:
    manifest["scripts"] = {"postinstall": postinstall}
with open(path, "w") as f:
    json.dump(manifest, f)
EOF
  echo "module.exports = \"@tavrin/$1@$2\";" > "$dir/dist/index.js"
  (cd "$dir" && npm publish --registry "$url" --userconfig "$work/registry/npmrc" --tag "$3" > publish.log 2>&1) ||
    { cat "$dir/publish.log" >&2; exit 1; }
}

# HOST...: makes each host, fresh, and the inventory of them all (group fleet).
fleet_hosts() {
  local name h
  for name in "$@"; do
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
    printf '#!/bin/sh\nexec /usr/bin/python3 %s %s "$@"\n' "$here/fake_systemctl.py" "$h" > "$h/bin/systemctl"
    chmod 755 "$h/bin/systemctl"
    cat > "$h/python" <<EOF
#!/bin/sh
# $name: its own /opt, its own tools first on PATH.
exec unshare --mount --propagation private /bin/sh -c 'mount --bind "\$0" /opt && PATH=$h/bin:\$PATH && export PATH && exec /usr/bin/python3 "\$@"' $h/opt "\$@"
EOF
    chmod 755 "$h/python"
  done
  {
    echo "[fleet]"
    for name in "$@"; do
      echo "$name ansible_python_interpreter=$work/hosts/$name/python kestrine_core=$core"
    done
    echo
    echo "[fleet:vars]"
    echo "ansible_connection=local"
  } > "$work/inventory.ini"
}

# ansible-playbook's settings, and the collection as shipped: built, then
# installed from its tarball.
fleet_ansible() {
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
  ansible-galaxy collection build "$repo/ansible/ansible_collections/kestrine/core" --output-path "$work/dist" > "$work/out/galaxy-build.log"
  ansible-galaxy collection install --offline -p "$work/collections" "$work"/dist/kestrine-core-*.tar.gz > "$work/out/galaxy-install.log"
  [[ -f $work/collections/ansible_collections/kestrine/core/plugins/modules/package.py ]]
}

# NAME EXPECTED_STATUS PLAYBOOK [ARGS...]: runs a playbook, prints its recap
# and keeps its output (out/NAME.log), its record (out/NAME.json) and each
# host's systemctl calls during it (out/NAME.HOST.systemctl).
play() {
  local name=$1 expected=$2 status=0 h
  shift 2
  for h in "$work"/hosts/*/; do : > "$h/systemctl.log"; done
  KESTRINE_FLEET_RECORD=$work/out/$name.json ansible-playbook "$@" > "$work/out/$name.log" 2>&1 || status=$?
  for h in "$work"/hosts/*/; do cp "$h/systemctl.log" "$work/out/$name.$(basename "$h").systemctl"; done
  echo "== $name: ansible-playbook ${1##*/} ${*:2} (status $status)"
  sed -n '/^PLAY RECAP/,$p' "$work/out/$name.log" | sed '/^$/d'
  if [[ $status -ne $expected ]]; then
    echo "expected status $expected; the run's output:" >&2
    cat "$work/out/$name.log" >&2
    exit 1
  fi
}
