#!/usr/bin/env bash
# Whole-process benchmarks, each a ratio against a reference run in the same
# go (median of several runs). Needs root or user namespaces (the service's
# install root is fixed, so it runs in a private mount namespace); the
# durable rows need root (they loop-mount an ext4 image).
#   bench/run.sh [loop|startup|rss|list|sizes|verify|health|linking|durable
#                 |durable-link|durable-small|durable-huge|rollback|updateall
#                 |outdated|verify-tree ...]
# RUNS (default 7) runs of each command; RUNS_BIG (default 3) for the rows of
# many seconds (durable-huge, outdated). KESTRINE_BENCH_BIN measures another
# build of the service; KESTRINE_BENCH_BUILD is the build directory (default
# build-bench); KESTRINE_BENCH_DISK the directory on the real disk that holds
# the durable rows' image, registry and cache (default /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gcc >/dev/null && command -v jq >/dev/null

# The durable rows mount an image: in a private mount namespace of its own,
# the mount goes away with the script, however it ends.
if ((EUID == 0)) && [[ -z ${KESTRINE_BENCH_PRIVATE:-} ]]; then
  KESTRINE_BENCH_PRIVATE=1 exec unshare --mount --propagation private -- bash "$0" "$@"
fi

targets=("$@")
((${#targets[@]})) || targets=(loop startup rss list sizes verify health durable durable-link durable-small durable-huge
  rollback updateall outdated verify-tree)
BUILD=${KESTRINE_BENCH_BUILD:-$PWD/build-bench}
# Another build of the service to measure needs no build here, but the floor
# of the loop does.
if [[ -z ${KESTRINE_BENCH_BIN:-} || " ${targets[*]} " == *" loop "* ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_TESTS=OFF -DKESTRINE_BENCH=ON >/dev/null
  cmake --build "$BUILD" >/dev/null
fi
BIN=${KESTRINE_BENCH_BIN:-$BUILD/kestrine-core}
FLOOR=$BUILD/bench/loop_floor
WORK=$(mktemp -d /tmp/kestrine-bench-XXXXXX)
# Run at exit, last first.
cleanup=("rm -rf '$WORK'")
on_exit() {
  local i
  for ((i = ${#cleanup[@]} - 1; i >= 0; i--)); do eval "${cleanup[i]}" >/dev/null 2>&1 || true; done
}
trap on_exit EXIT
trap 'exit 130' INT TERM
RUNS=${RUNS:-7}
RUNS_BIG=${RUNS_BIG:-3}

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

# Durable changes on a real disk. Each row runs on an ext4 file system in an
# image file on the real disk (loop-mounted in this script's mount namespace),
# side by side with its reference, interleaved, and prints the ratio of the
# medians and the range of the ratios of the runs taken in turn. A local
# registry serves generated packages (bench/packages.py). bun copies from its
# cache, which lies on another file system, except in durable-link, where each
# root's cache is in the image below the same mount as the root, so bun
# hard-links. The references sync with `sync -f` (syncfs), as the service does.

DW=   # the durable rows' work directory on the real disk
MNT=  # where the ext4 image is mounted
TOOLS=
URL=
TOKEN=
IR=   # the definition of in_root, for commands run through bash -c
declare -A PUBLISHED=()

durable_env() {
  [[ -z $DW ]] || return 0
  ((EUID == 0)) || { echo "the durable rows need root (they loop-mount an image)" >&2; exit 1; }
  TOOLS=${KESTRINE_BENCH_TOOLS:-$BUILD/npm-tools}
  [[ -x $TOOLS/node_modules/.bin/bun && -x $TOOLS/node_modules/.bin/verdaccio ]] || scripts/install-npm-tools.sh "$TOOLS" >/dev/null
  TOOLS=$(cd "$TOOLS/node_modules/.bin" && pwd)
  DW=$(mktemp -d "${KESTRINE_BENCH_DISK:-/var/tmp}/kestrine-bench-XXXXXX")
  cleanup+=("rm -rf '$DW'")
  truncate -s "${IMAGE_SIZE:-6G}" "$DW/ext4.img"
  # Inode tables and journal written now, not by the kernel in the background
  # while the rows run.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$DW/ext4.img"
  MNT=$DW/mnt
  mkdir "$MNT"
  mount -o loop "$DW/ext4.img" "$MNT"
  cleanup+=("umount '$MNT'")
  IR="$(declare -f in_root);"

  local reg=$DW/registry port pid i
  mkdir -p "$reg"
  printf 'storage: ./storage\nauth:\n  htpasswd:\n    file: ./htpasswd\nuplinks: {}\nmax_body_size: 1000mb\npackages:\n  "**":\n    access: $all\n    publish: $authenticated\nlog: { type: stdout, format: pretty, level: warn }\n' >"$reg/config.yaml"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$TOOLS/verdaccio" --config "$reg/config.yaml" --listen "127.0.0.1:$port" >"$reg/log" 2>&1 &
  pid=$!
  cleanup+=("kill $pid; wait $pid")
  URL=http://127.0.0.1:$port/
  # Ready when it answers and the one listening is this registry, not another
  # that holds a port this one could not take.
  for ((i = 0; ; i++)); do
    kill -0 "$pid" 2>/dev/null && ((i < 300)) || { echo "the registry did not start: $(tail -1 "$reg/log")" >&2; exit 1; }
    ss -ltnpH "sport = :$port" | grep -q "pid=$pid," && curl -sf "$URL-/ping" >/dev/null && break
    sleep 0.1
  done
  TOKEN=$(curl -sf -XPUT -H 'Content-Type: application/json' "$URL-/user/org.couchdb.user:bench" \
    -d '{"name":"bench","password":"bench-password"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
}

# The packages of a row, published once: 1.0.0 and 2.0.0 of each NAME, FILES
# files of BYTES bytes in dist/.
publish() {  # FILES BYTES NAME...
  local files=$1 bytes=$2 name lines=""
  shift 2
  for name; do
    [[ -z ${PUBLISHED[$name]:-} ]] || continue
    lines+="$name 1.0.0 $files $bytes"$'\n'"$name 2.0.0 $files $bytes"$'\n'
    PUBLISHED[$name]=1
  done
  [[ -z $lines ]] || python3 bench/packages.py publish "$URL" "$TOKEN" <<<"$lines"
}

new_root() {  # DIR: DIR/kestrine, an install root whose scope the registry serves
  mkdir -p "$1/kestrine"
  echo '{"name":"kestrine-root","private":true}' >"$1/kestrine/package.json"
  printf '[install.scopes]\n"@tavrin" = "%s"\n' "$URL" >"$1/kestrine/bunfig.toml"
}

# Runs a shell command in DIR's root (DIR as /opt, in /opt/kestrine), with the
# tools on the search path, for setting a row up: stops the script, with the
# end of its output, when it fails.
at_root() {  # DIR COMMAND
  in_root "$1" /bin/sh -c "cd /opt/kestrine && PATH=$TOOLS:\$PATH && $2" >"$WORK/setup.out" 2>&1 ||
    { echo "set-up failed in $1: $2" >&2; tail -5 "$WORK/setup.out" >&2; exit 1; }
}

# The service run in DIR's root on the requests of the file REQUESTS: the
# command for measure; and the same run now, for setting up or checking,
# its answers in $WORK/answers.
service_cmd() { echo "$IR PATH=$TOOLS:\$PATH in_root $1 $BIN <$2"; }
service_run() { PATH=$TOOLS:$PATH in_root "$1" "$BIN" <"$2" >"$WORK/answers" 2>"$WORK/answers.log"; }
bare_cmd() { echo "$IR in_root $1 /bin/sh -c 'cd /opt/kestrine && PATH=$TOOLS:\$PATH && $2'"; }

# What an answer of the service that failed holds.
FAILED='"success":false|"error":\{|"error":"|"intact":false'

# Runs each command RUNS times, interleaved, each run after the command's
# preparation PREP[k] (untimed, when set). Sets MED[k], the median wall time
# in seconds, and TIMES[k], the runs' times in turn. A run that exits with a
# failure, whose output matches FAILED, or (when NEED[k] is set) does not
# match NEED[k] is counted in BAD[k] and its output kept in $WORK.
measure() {
  local n=$# i k s e rc
  local -a cmds=("$@")
  MED=() TIMES=() BAD=()
  for ((k = 0; k < n; k++)); do TIMES[k]="" BAD[k]=0; done
  for ((i = 0; i < RUNS; i++)); do
    for ((k = 0; k < n; k++)); do
      if [[ -n ${PREP[k]:-} ]] && ! bash -c "${PREP[k]}" >"$WORK/prep.out" 2>&1; then
        echo "run $i of command $k: its preparation failed: $(tail -3 "$WORK/prep.out")" >&2
      fi
      s=$EPOCHREALTIME
      if bash -c "${cmds[k]}" >"$WORK/run.out" 2>&1; then rc=0; else rc=$?; fi
      e=$EPOCHREALTIME
      TIMES[k]+="$(echo "$e - $s" | bc -l) "
      if ((rc)) || grep -qE "$FAILED" "$WORK/run.out" || { [[ -n ${NEED[k]:-} ]] && ! grep -qE "${NEED[k]}" "$WORK/run.out"; }; then
        BAD[k]=$((BAD[k] + 1))
        cp "$WORK/run.out" "$WORK/failed-$k-$i.out"
        echo "run $i of command $k failed (exit $rc): $(grep -E "$FAILED" "$WORK/run.out" | head -c 300 || tail -3 "$WORK/run.out")" >&2
      fi
    done
  done
  for ((k = 0; k < n; k++)); do
    MED[k]=$(tr ' ' '\n' <<<"${TIMES[k]}" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  done
  PREP=() NEED=()
}
PREP=() NEED=()

# "LABEL: service …, REFERENCE …: ratio (the runs' range), goal" for command
# K (default 0) against command REF (default 1) of the last measure.
report() {  # LABEL REFERENCE GOAL [K [REF]]
  local k=${4:-0} r=${5:-1} range bad=""
  range=$(paste <(tr ' ' '\n' <<<"${TIMES[k]}" | grep .) <(tr ' ' '\n' <<<"${TIMES[r]}" | grep .) |
    awk '{q = $1 / $2; if (NR == 1 || q < lo) lo = q; if (NR == 1 || q > hi) hi = q} END {printf "%.2f–%.2f", lo, hi}')
  ((BAD[k] + BAD[r] == 0)) || bad=" (FAILED RUNS: ${BAD[k]} and ${BAD[r]}, outputs in $WORK)"
  printf '%s: %s %.3f s, %s %.3f s: %.2f× (runs %s)%s%s\n' "$1" "$([[ $k == 0 ]] && echo service || echo it)" "${MED[k]}" \
    "$2" "${MED[r]}" "$(echo "${MED[k]} / ${MED[r]}" | bc -l)" "$range" "${3:+, goal ≤ $3×}" "$bad"
}

# Install of NAME 2.0.0 and back to 1.0.0, twice in one service run, against
# `bun add NAME@2.0.0`, syncfs, `bun add NAME@1.0.0`, syncfs on a root of
# its own. MODE is copy (the cache on another file system) or link (each
# root's cache in the image, seen through the root's mount).
install_and_back() {  # ROW NAME MODE LABEL
  local row=$1 name=$2 mode=$3 label=$4 side cache links
  local req=$DW/$row-req
  { echo "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"install\",\"params\":{\"packageName\":\"$name\",\"version\":\"2.0.0\"}}"
    echo "{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"method\":\"install\",\"params\":{\"packageName\":\"$name\",\"version\":\"1.0.0\"}}"; } >"$req"
  if [[ $mode == link ]]; then cache=/opt/cache; else cache=$DW/bun-cache; fi
  export BUN_INSTALL_CACHE_DIR=$cache
  for side in service bare; do
    new_root "$MNT/$row/$side"
    at_root "$MNT/$row/$side" "bun add $name@2.0.0 && bun add $name@1.0.0"
  done
  # The service's first run, untimed: its records are then as in every run after.
  service_run "$MNT/$row/service" "$req"
  ! grep -qE "$FAILED" "$WORK/answers" || echo "$row: the service's install failed: $(head -c 500 "$WORK/answers")" >&2
  links=$(stat -c %h "$MNT/$row/service/kestrine/node_modules/$name/dist/index.js")/$(stat -c %h "$MNT/$row/bare/kestrine/node_modules/$name/dist/index.js")
  [[ $mode == link && $links == 2/2 || $mode == copy && $links == 1/1 ]] ||
    echo "$row: bun was to $mode, but the main file's link counts (service/bare) are $links" >&2
  measure "$(service_cmd "$MNT/$row/service" "$req")" \
    "$(bare_cmd "$MNT/$row/bare" "bun add $name@2.0.0 && sync -f . && bun add $name@1.0.0 && sync -f .")"
  report "$label (link counts $links)" "bun add + syncfs, twice" "$5"
  unset BUN_INSTALL_CACHE_DIR
}

bench_durable() {
  durable_env
  publish 400 102400 @tavrin/large
  install_and_back durable @tavrin/large copy "durable: install of 400 files / 40 MB and back, bun copying" 1.15
}

bench_durable_link() {
  durable_env
  publish 400 102400 @tavrin/large
  install_and_back durable-link @tavrin/large link "durable-link: install of 400 files / 40 MB and back, bun hard-linking" 1.30
}

bench_durable_small() {
  durable_env
  publish 1 10240 @tavrin/small
  install_and_back durable-small @tavrin/small copy "durable-small: install of 1 file / 10 KB and back, bun copying" 1.15
}

bench_durable_huge() {
  durable_env
  publish 20000 10240 @tavrin/huge
  RUNS=$RUNS_BIG install_and_back durable-huge @tavrin/huge copy "durable-huge: install of 20,000 files / 200 MB and back, bun copying" 1.15
}

# Rollback of the medium package from the kept lockfile (each run after an
# install of 2.0.0 over 1.0.0) against putting package.json and bun.lock of
# 1.0.0 back, `bun install --frozen-lockfile` and syncfs.
bench_rollback() {
  durable_env
  publish 400 102400 @tavrin/large
  local row=$MNT/rollback side
  export BUN_INSTALL_CACHE_DIR=$DW/bun-cache
  for side in service bare; do
    new_root "$row/$side"
    at_root "$row/$side" "bun add @tavrin/large@1.0.0"
  done
  mkdir "$row/bare/kept"
  echo '{"jsonrpc":"2.0","id":"1","method":"install","params":{"packageName":"@tavrin/large","version":"2.0.0"}}' >"$DW/rollback-install"
  echo '{"jsonrpc":"2.0","id":"1","method":"rollback","params":{"packageName":"@tavrin/large"}}' >"$DW/rollback-req"
  PREP=("$(service_cmd "$row/service" "$DW/rollback-install")"
    "$(bare_cmd "$row/bare" "cp package.json bun.lock /opt/kept/ && bun add @tavrin/large@2.0.0 && sync -f .")")
  # The service's log says how it rolled back.
  export KESTRINE_LOG=info
  NEED=("from the kept lockfile")
  measure "$(service_cmd "$row/service" "$DW/rollback-req")" \
    "$(bare_cmd "$row/bare" "cp /opt/kept/package.json /opt/kept/bun.lock . && bun install --frozen-lockfile && sync -f .")"
  for side in service bare; do
    [[ $(jq -r .version "$row/$side/kestrine/node_modules/@tavrin/large/package.json") == 1.0.0 ]] || echo "rollback: the $side root is not back at 1.0.0" >&2
  done
  report "rollback: of 400 files / 40 MB from the kept lockfile" "files put back + bun install --frozen-lockfile + syncfs" 1.15
  unset BUN_INSTALL_CACHE_DIR KESTRINE_LOG
}

# updateAll over 20 packages of 1 file / 10 KB, each one version behind,
# against twenty `bun add --exact NAME` (what the service runs for a package
# declared exact), each followed by syncfs; and, for information, one
# `bun update --latest` + syncfs. Each run starts from a copy of the root as
# it was set up (every package at 1.0.0), synced.
bench_updateall() {
  durable_env
  local names=() i side row=$MNT/updateall
  for ((i = 0; i < 20; i++)); do names+=("$(printf '@tavrin/upd%02d' "$i")"); done
  publish 1 10240 "${names[@]}"
  export BUN_INSTALL_CACHE_DIR=$DW/bun-cache
  for side in service bare; do new_root "$row/$side"; done
  at_root "$row/bare" "bun add ${names[*]/%/@1.0.0}"
  for ((i = 0; i < 20; i++)); do
    echo "{\"jsonrpc\":\"2.0\",\"id\":\"$i\",\"method\":\"install\",\"params\":{\"packageName\":\"${names[i]}\",\"version\":\"1.0.0\"}}"
  done >"$DW/updateall-setup"
  service_run "$row/service" "$DW/updateall-setup"
  ! grep -qE "$FAILED" "$WORK/answers" || { echo "updateall: the service's set-up failed: $(head -c 500 "$WORK/answers")" >&2; exit 1; }
  for side in service bare; do cp -a "$row/$side/kestrine" "$row/$side/snapshot"; done
  echo '{"jsonrpc":"2.0","id":"1","method":"updateAll"}' >"$DW/updateall-req"
  local restore="rm -rf /opt/kestrine && cp -a /opt/snapshot /opt/kestrine && sync -f /opt"
  local adds="" name
  for name in "${names[@]}"; do adds+="bun add --exact $name && sync -f . && "; done
  PREP=("$IR in_root $row/service /bin/sh -c '$restore'" "$IR in_root $row/bare /bin/sh -c '$restore'"
    "$IR in_root $row/bare /bin/sh -c '$restore'")
  NEED=('"success":true')
  measure "$(service_cmd "$row/service" "$DW/updateall-req")" "$(bare_cmd "$row/bare" "${adds}true")" \
    "$(bare_cmd "$row/bare" "bun update --latest && sync -f .")"
  local v
  for side in service bare; do
    v=$(cat "$row/$side"/kestrine/node_modules/@tavrin/upd*/package.json | jq -r .version | sort | uniq -c | xargs)
    [[ $v == "20 2.0.0" ]] || echo "updateall: the $side root's versions after the last run: $v" >&2
  done
  report "updateall: 20 packages of 1 file / 10 KB one version behind" "twenty bun add --exact NAME + syncfs" 1.20
  report "updateall, for information" "one bun update --latest + syncfs" "" 0 2
  unset BUN_INSTALL_CACHE_DIR
}

# outdated over 200 installed packages (1 file / 1 KB each, 1.0.0 installed,
# 2.0.0 the latest) against one `bun outdated` in the same root (which may
# answer from the metadata in bun's cache); and, for information, against
# `bun outdated --no-cache`, which asks the registry for each.
bench_outdated() {
  durable_env
  local names=() i row=$MNT/outdated
  for ((i = 0; i < 200; i++)); do names+=("$(printf '@tavrin/out%03d' "$i")"); done
  publish 1 1024 "${names[@]}"
  export BUN_INSTALL_CACHE_DIR=$DW/bun-cache
  new_root "$row"
  at_root "$row" "bun add ${names[*]/%/@1.0.0}"
  echo '{"jsonrpc":"2.0","id":"1","method":"outdated"}' >"$DW/outdated-req"
  service_run "$row" "$DW/outdated-req"
  [[ $(grep -o '"outdated":true' "$WORK/answers" | wc -l) == 200 ]] ||
    echo "outdated: the service did not find the 200 packages outdated" >&2
  RUNS=$RUNS_BIG measure "$(service_cmd "$row" "$DW/outdated-req")" "$(bare_cmd "$row" "bun outdated")" \
    "$(bare_cmd "$row" "bun outdated --no-cache")"
  report "outdated: 200 packages" "one bun outdated" 3
  report "outdated, for information" "one bun outdated --no-cache (no metadata from its cache)" "" 0 2
  unset BUN_INSTALL_CACHE_DIR
}

# verify of a package of 20,000 files / 200 MB whose baseline is recorded,
# from page cache, against bench/hash_tree.c (the same files' SHA-256 with
# nettle, in one process); and the syscalls of each per file (strace -c -f).
bench_verify_tree() {
  durable_env
  local row=$MNT/verify-tree hash=$BUILD/bench/hash_tree
  local tree=$row/kestrine/node_modules/@tavrin/tree
  mkdir -p "$(dirname "$hash")"
  gcc -O2 -o "$hash" bench/hash_tree.c -lnettle
  new_root "$row"
  echo "@tavrin/tree 1.0.0 20000 10240" | python3 bench/packages.py lay-out "$row/kestrine/node_modules"
  local files
  files=$(find "$tree" -type f | wc -l)
  echo '{"jsonrpc":"2.0","id":"1","method":"recordBaseline","params":{"packageName":"@tavrin/tree"}}' >"$DW/verify-tree-baseline"
  echo '{"jsonrpc":"2.0","id":"1","method":"verify","params":{"packageName":"@tavrin/tree"}}' >"$DW/verify-tree-req"
  service_run "$row" "$DW/verify-tree-baseline"
  grep -q '"success":true' "$WORK/answers" || echo "verify-tree: no baseline was recorded: $(head -c 500 "$WORK/answers")" >&2
  service_run "$row" "$DW/verify-tree-req"
  grep -q '"intact":true' "$WORK/answers" || echo "verify-tree: the package is not found intact: $(head -c 500 "$WORK/answers")" >&2
  "$hash" "$tree" >/dev/null 2>&1
  NEED=('"intact":true')
  measure "$(service_cmd "$row" "$DW/verify-tree-req")" "$hash $tree"
  report "verify-tree: $files files / 200 MB from page cache" "bench/hash_tree (nettle, one process)" 1.5
  in_root "$row" strace -f -c -o /opt/strace-service "$BIN" <"$DW/verify-tree-req" >/dev/null 2>&1
  strace -f -c -o "$row/strace-reference" "$hash" "$tree" >/dev/null 2>&1
  local who
  for who in service reference; do
    # The summary's last line is the total: "100.00 SECONDS USECS CALLS [ERRORS] total".
    awk -v files="$files" -v who="$who" '
      $NF == "total" { total = $4 }
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4 }
      END {
        printf "verify-tree syscalls, %s: %.2f per file (%d in all); per file:", who, total / files, total
        n = 0
        for (c in calls) if (calls[c] / files >= 0.05) printf " %s %.2f", c, calls[c] / files
        printf "\n"
      }' "$row/strace-$who"
  done
}

for t in "${targets[@]}"; do "bench_${t//-/_}"; done
