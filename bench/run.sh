#!/usr/bin/env bash
# Whole-process benchmarks, each a ratio against a reference run in the same
# go (median of several runs). Needs root or user namespaces (the service's
# install root is fixed, so it runs in a private mount namespace).
#   bench/run.sh [loop|startup|rss|list|sizes|verify|health|linking|durable ...]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcc >/dev/null && command -v jq >/dev/null

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF -DKESTRINE_BENCH=ON >/dev/null
cmake --build build-bench >/dev/null
# KESTRINE_BENCH_BIN measures another build of the service (an earlier one, say).
BIN=${KESTRINE_BENCH_BIN:-$PWD/build-bench/kestrine-core}
FLOOR=$PWD/build-bench/bench/loop_floor
WORK=$(mktemp -d /tmp/kestrine-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
RUNS=${RUNS:-7}

# Median wall times (seconds) of shell commands, run RUNS times each,
# interleaved so that drift in the machine's speed hits all of them alike.
# Prints one median per command, in order.
medians() {
  local n=$# i k
  local -a cmds=("$@")
  local -A times=()
  for ((i = 0; i < RUNS; i++)); do
    for ((k = 0; k < n; k++)); do
      local s e
      s=$(date +%s.%N); bash -c "${cmds[k]}" >/dev/null 2>&1; e=$(date +%s.%N)
      times[$k]+="$(echo "$e - $s" | bc -l) "
    done
  done
  for ((k = 0; k < n; k++)); do
    tr ' ' '\n' <<<"${times[$k]}" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
  done
}
ratio() { echo "scale=3; $1 / $2" | bc -l; }

# Runs a command with DIR visible as /opt (so DIR/kestrine is the install root).
in_root() {
  local dir=$1; shift
  unshare --mount --propagation private -- /bin/sh -c '/bin/mount --bind "$0" /opt && cd / && exec "$@"' "$dir" "$@"
}

# Unknown-method lines as supervisors send them, 500,000 of a shape: "plain"
# (jsonrpc, id, method only) and "params" (with a params object, as install,
# verify and rollback carry, in the member orders and nestings clients use).
loop_lines() {
  local shape=$1 lines=$2
  if [[ $shape == plain ]]; then
    awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "{\"jsonrpc\":\"2.0\",\"id\":\"%d\",\"method\":\"nope\"}\n", i }'
  else
    awk -v n="$lines" 'BEGIN {
      for (i = 0; i < n; i++) {
        k = i % 4
        if (k == 0) printf "{\"jsonrpc\":\"2.0\",\"id\":\"%d\",\"method\":\"nope\",\"params\":{\"packageName\":\"@tavrin/agent\",\"version\":\"2.0.0\"}}\n", i
        else if (k == 1) printf "{\"params\":{\"packageName\":\"@tavrin/agent\"},\"method\":\"nope\",\"id\":\"%d\",\"jsonrpc\":\"2.0\"}\n", i
        else if (k == 2) printf "{\"jsonrpc\": \"2.0\", \"id\": \"req-%d\", \"method\": \"nope\", \"params\": {\"packageName\": \"@tavrin/agent\", \"options\": {\"force\": false, \"tags\": [\"a\", \"b\"]}}}\n", i
        else printf "{\"id\":\"%d\",\"jsonrpc\":\"2.0\",\"method\":\"nope\",\"params\":{\"packageName\":\"@tavrin/agent\",\"version\":\"^1.4.2\",\"retries\":3}}\n", i
      }
    }'
  fi
}

bench_loop() {
  local lines=500000 shape
  for shape in plain params; do
    local input=$WORK/requests-$shape
    loop_lines "$shape" "$lines" >"$input"
    local t_service t_floor t_jq t_before=""
    # At least 9 alternating pairs: the figure is a ratio of two short runs.
    # KESTRINE_BENCH_BEFORE names an earlier build to run in the same go.
    local -a extra=()
    [[ -n ${KESTRINE_BENCH_BEFORE:-} ]] && extra=("$KESTRINE_BENCH_BEFORE <$input >$WORK/out")
    { read -r t_service; read -r t_floor; read -r t_jq; [[ -z ${extra[*]} ]] || read -r t_before; } < <(RUNS=$((RUNS < 9 ? 9 : RUNS)) medians \
      "$BIN <$input >$WORK/out" "$FLOOR <$input >$WORK/out" \
      "jq -c '{jsonrpc:\"2.0\",id:.id,error:{code:-32601,message:(\"Method not found: \"+.method)}}' <$input >$WORK/out" \
      "${extra[@]}")
    [[ -z $t_before ]] || echo "loop $lines $shape lines, earlier build: ${t_before}s, $(ratio "$t_before" "$t_floor") the floor"
    # The service's own CPU (user + system) per request, median of 5 runs,
    # beside the floor's: what is left when the write()s are taken out.
    local cpu_service cpu_floor
    cpu_service=$(for i in 1 2 3 4 5; do /usr/bin/time -f '%U %S' "$BIN" <"$input" 2>&1 >/dev/null | awk '{print $1 + $2}'; done | sort -g | sed -n 3p)
    cpu_floor=$(for i in 1 2 3 4 5; do /usr/bin/time -f '%U %S' "$FLOOR" <"$input" 2>&1 >/dev/null | awk '{print $1 + $2}'; done | sort -g | sed -n 3p)
    echo "loop $lines $shape lines: service ${t_service}s, floor ${t_floor}s ($(echo "scale=3; $t_floor * 1000000 / $lines" | bc -l) us/line), jq ${t_jq}s;" \
      "service/floor $(ratio "$t_service" "$t_floor"), jq/service $(ratio "$t_jq" "$t_service");" \
      "CPU per request: service $(echo "scale=3; $cpu_service * 1000000 / $lines" | bc -l) us, floor $(echo "scale=3; $cpu_floor * 1000000 / $lines" | bc -l) us"
  done
}

bench_startup() {
  local t_service t_true n=200
  echo '{"jsonrpc":"2.0","id":"1","method":"shutdown"}' >"$WORK/shutdown"
  { read -r t_service; read -r t_true; } < <(medians "for i in \$(seq $n); do $BIN <$WORK/shutdown >/dev/null; done" \
    "for i in \$(seq $n); do /bin/true <$WORK/shutdown >/dev/null; done")
  echo "start-up to the shutdown answer ($n runs): service ${t_service}s, /bin/true ${t_true}s;" \
    "ratio $(ratio "$t_service" "$t_true")"
}

bench_rss() {
  local line=$WORK/bigline size=$((100 * 1000 * 1000))
  { printf '{"jsonrpc":"2.0","id":"big","method":"nope","params":{"blob":"'
    head -c $size /dev/zero | tr '\0' 'x'
    printf '"}}\n'; } >"$line"
  local kb
  kb=$(/usr/bin/time -f %M "$BIN" <"$line" 2>&1 >/dev/null | tail -1)
  echo "one 100 MB line: peak RSS $((kb / 1024)) MiB; ratio to the line $(ratio "$((kb * 1024))" "$size")"
}

make_packages() {  # DIR COUNT FILES_PER_DIST
  local root=$1/kestrine/node_modules/@tavrin
  mkdir -p "$root"
  python3 - "$root" "$2" "$3" <<'PY'
import os, sys
root, count, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    p = os.path.join(root, f"pkg{i:05d}")
    os.makedirs(p, exist_ok=True)
    with open(os.path.join(p, "package.json"), "w") as f:
        f.write('{"name":"@tavrin/pkg%05d","version":"1.%d.0","main":"dist/index.js","description":"bench"}' % (i, i))
    for k in range(files):
        d = os.path.join(p, "dist", f"sub{k % 4}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{k}.js"), "w") as f:
            f.write("x" * (100 + k))
PY
}

bench_list() {
  local dir=$WORK/list
  make_packages "$dir" 10000 0
  local req=$WORK/list-req
  echo '{"jsonrpc":"2.0","id":"1","method":"list"}' >"$req"
  find "$dir/kestrine/node_modules/@tavrin" -name package.json >"$WORK/manifests"
  local t_service t_jq
  { read -r t_service; read -r t_jq; } < <(medians "$(declare -f in_root); in_root $dir $BIN <$req" \
    "xargs -a $WORK/manifests -n 100000 jq -r .version")
  echo "list over 10,000 packages: service ${t_service}s, jq -r .version ${t_jq}s; service/jq $(ratio "$t_service" "$t_jq")"
}

bench_sizes() {
  local dir=$WORK/sizes
  make_packages "$dir" 1000 200
  local req=$WORK/sizes-req
  echo '{"jsonrpc":"2.0","id":"1","method":"sizes"}' >"$req"
  ls -d "$dir"/kestrine/node_modules/@tavrin/*/dist >"$WORK/dists"
  local t_service t_du
  # Warm the cache once for both.
  in_root "$dir" "$BIN" <"$req" >/dev/null; xargs -a "$WORK/dists" du -sb >/dev/null
  { read -r t_service; read -r t_du; } < <(medians "$(declare -f in_root); in_root $dir $BIN <$req" \
    "xargs -a $WORK/dists -n 100000 du -sb")
  echo "sizes over 1,000 packages x 200 files: service ${t_service}s, du -sb ${t_du}s; service/du $(ratio "$t_service" "$t_du")"
}

bench_verify() {
  local dir=$WORK/verify mib=${VERIFY_MIB:-512}
  mkdir -p "$dir/kestrine/node_modules/@tavrin/big/dist"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$dir/kestrine/node_modules/@tavrin/big/dist/index.js"
  local req=$WORK/verify-req file=$dir/kestrine/node_modules/@tavrin/big/dist/index.js
  echo '{"jsonrpc":"2.0","id":"1","method":"verify","params":{"packageName":"@tavrin/big"}}' >"$req"
  cat "$file" >/dev/null
  local t_service t_openssl kb
  { read -r t_service; read -r t_openssl; } < <(medians "$(declare -f in_root); in_root $dir $BIN <$req" \
    "openssl dgst -sha256 $file")
  kb=$(in_root "$dir" /usr/bin/time -f %M "$BIN" <"$req" 2>&1 >/dev/null | tail -1)
  echo "verify of a $mib MiB main file: service ${t_service}s, openssl dgst ${t_openssl}s;" \
    "throughput service/openssl $(ratio "$t_openssl" "$t_service"), peak RSS $((kb / 1024)) MiB"
}

# The SHA-256 library and how it is linked: start-up and verify throughput of
# each choice, interleaved with their references in one go.
bench_linking() {
  local variants=(openssl-static openssl nettle) v n=200 mib=${VERIFY_MIB:-512}
  for v in "${variants[@]}"; do
    cmake -S . -B "build-bench-$v" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF -DKESTRINE_SHA256="$v" >/dev/null
    cmake --build "build-bench-$v" --target kestrine-core >/dev/null
  done
  echo '{"jsonrpc":"2.0","id":"1","method":"shutdown"}' >"$WORK/shutdown"
  local -a starts=() hashes=()
  for v in "${variants[@]}"; do
    starts+=("for i in \$(seq $n); do $PWD/build-bench-$v/kestrine-core <$WORK/shutdown >/dev/null; done")
  done
  starts+=("for i in \$(seq $n); do /bin/true <$WORK/shutdown >/dev/null; done")
  local -a t=()
  mapfile -t t < <(medians "${starts[@]}")
  for k in "${!variants[@]}"; do
    echo "start-up ($n runs) ${variants[k]}: ${t[k]}s, /bin/true ${t[3]}s; ratio $(ratio "${t[k]}" "${t[3]}")"
  done
  local dir=$WORK/linking req=$WORK/linking-req
  mkdir -p "$dir/kestrine/node_modules/@tavrin/big/dist"
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$dir/kestrine/node_modules/@tavrin/big/dist/index.js"
  echo '{"jsonrpc":"2.0","id":"1","method":"verify","params":{"packageName":"@tavrin/big"}}' >"$req"
  cat "$dir/kestrine/node_modules/@tavrin/big/dist/index.js" >/dev/null
  for v in "${variants[@]}"; do
    hashes+=("$(declare -f in_root); in_root $dir $PWD/build-bench-$v/kestrine-core <$req")
  done
  hashes+=("openssl dgst -sha256 $dir/kestrine/node_modules/@tavrin/big/dist/index.js")
  mapfile -t t < <(medians "${hashes[@]}")
  for k in "${!variants[@]}"; do
    echo "verify of $mib MiB ${variants[k]}: ${t[k]}s, openssl dgst ${t[3]}s; throughput $(ratio "${t[3]}" "${t[k]}")× openssl"
  done
}

bench_health() {
  local dir=$WORK/health n=100
  make_packages "$dir" $n 0
  mkdir -p "$WORK/fakebin"
  printf '#!/bin/sh\nprintf "ActiveState=active\\nSubState=running\\nMainPID=1\\n"\n' >"$WORK/fakebin/systemctl"
  chmod +x "$WORK/fakebin/systemctl"
  local req=$WORK/health-req
  echo '{"jsonrpc":"2.0","id":"1","method":"health"}' >"$req"
  local t_service t_children
  { read -r t_service; read -r t_children; } < <(medians "$(declare -f in_root); PATH=$WORK/fakebin:\$PATH in_root $dir $BIN <$req" \
    "for i in \$(seq $n); do $WORK/fakebin/systemctl show x --property=ActiveState,SubState,MainPID; done")
  local per_service per_child
  per_service=$(echo "scale=3; $t_service * 1000 / $n" | bc -l)
  per_child=$(echo "scale=3; $t_children * 1000 / $n" | bc -l)
  echo "health over $n packages (fake systemctl): ${per_service} ms per package in the service," \
    "${per_child} ms per bare child run; overhead $(echo "scale=3; $per_service - $per_child" | bc -l) ms per package"
}

# What a durable change costs on a real install: the service installing a
# package of 40 MB in 400 files and back (journal, syncfs, record, what
# resolved the recorded version, the put-back checks), against the same two
# `bun add` runs on an identical root, bun's cache warm for both. Both see the
# root through the same bind mount, so both copy from the cache (a link across
# mounts is refused) as a root on its own file system does.
bench_durable() {
  local tools=$PWD/build/npm-tools/node_modules/.bin
  [[ -x $tools/bun && -x $tools/verdaccio ]] || scripts/install-npm-tools.sh build/npm-tools >/dev/null
  local reg=$WORK/registry port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$reg"
  printf 'storage: ./storage\nauth:\n  htpasswd:\n    file: ./htpasswd\nuplinks: {}\nmax_body_size: 500mb\npackages:\n  "**":\n    access: $all\n    publish: $authenticated\nlog: { type: stdout, format: pretty, level: warn }\n' >"$reg/config.yaml"
  "$tools/verdaccio" --config "$reg/config.yaml" --listen "127.0.0.1:$port" >"$reg/log" 2>&1 &
  trap "kill $! 2>/dev/null; rm -rf '$WORK'" EXIT
  local url=http://127.0.0.1:$port/ i
  for ((i = 0; i < 300; i++)); do curl -sf "$url-/ping" >/dev/null && break; sleep 0.1; done
  local token
  token=$(curl -sf -XPUT -H 'Content-Type: application/json' "$url-/user/org.couchdb.user:bench" \
    -d '{"name":"bench","password":"bench-password"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  echo "//127.0.0.1:$port/:_authToken=$token" >"$reg/npmrc"
  local version
  for version in 1.0.0 2.0.0; do
    local pkg=$reg/large-$version
    mkdir -p "$pkg/dist"
    echo "{\"name\":\"@tavrin/large\",\"version\":\"$version\",\"main\":\"dist/index.js\"}" >"$pkg/package.json"
    echo "module.exports = '$version';" >"$pkg/dist/index.js"
    for ((i = 0; i < 399; i++)); do head -c 102400 /dev/urandom >"$pkg/dist/part-$i.bin"; done
    (cd "$pkg" && npm publish --registry "$url" --userconfig "$reg/npmrc" >/dev/null 2>&1)
  done
  export BUN_INSTALL_CACHE_DIR=$WORK/bun-cache
  local side
  for side in service bare; do
    mkdir -p "$WORK/$side/kestrine"
    echo '{"name":"kestrine-root","private":true}' >"$WORK/$side/kestrine/package.json"
    printf '[install.scopes]\n"@tavrin" = "%s"\n' "$url" >"$WORK/$side/kestrine/bunfig.toml"
    (cd "$WORK/$side/kestrine" && "$tools/bun" add @tavrin/large@2.0.0 && "$tools/bun" add @tavrin/large@1.0.0) >/dev/null 2>&1
  done
  local req=$WORK/durable-req
  { echo '{"jsonrpc":"2.0","id":"1","method":"install","params":{"packageName":"@tavrin/large","version":"2.0.0"}}'
    echo '{"jsonrpc":"2.0","id":"2","method":"install","params":{"packageName":"@tavrin/large","version":"1.0.0"}}'; } >"$req"
  # The third run syncs after each bun run (syncfs), as the service does: what
  # is left between it and the service is the journal, the record and the rest.
  local t_service t_bare t_synced
  { read -r t_service; read -r t_bare; read -r t_synced; } < <(medians \
    "$(declare -f in_root); PATH=$tools:\$PATH in_root $WORK/service $BIN <$req" \
    "$(declare -f in_root); in_root $WORK/bare /bin/sh -c 'cd /opt/kestrine && $tools/bun add @tavrin/large@2.0.0 && $tools/bun add @tavrin/large@1.0.0'" \
    "$(declare -f in_root); in_root $WORK/bare /bin/sh -c 'cd /opt/kestrine && $tools/bun add @tavrin/large@2.0.0 && sync -f . && $tools/bun add @tavrin/large@1.0.0 && sync -f .'")
  PATH=$tools:$PATH in_root "$WORK/service" "$BIN" <"$req" >"$WORK/durable-out"
  [[ $(grep -c '"success":true' "$WORK/durable-out") == 2 ]] || echo "durable: the service's installs failed" >&2
  echo "durable install of 40 MB in 400 files and back: service ${t_service}s, bare bun add ${t_bare}s" \
    "($(ratio "$t_service" "$t_bare")x), bare bun add and syncfs ${t_synced}s ($(ratio "$t_service" "$t_synced")x)"
}

targets=("$@")
((${#targets[@]})) || targets=(loop startup rss list sizes verify health durable)
for t in "${targets[@]}"; do "bench_$t"; done
