#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# on a copy of the seed corpus. Any crash, leak, timeout or sanitizer report
# fails the run; the reproducer is left in build-fuzz/findings.
#   scripts/fuzz.sh [--seconds N] [--jobs J] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=1
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2;;
    --jobs) parallel=$2; shift 2;;
    *) targets+=("$1"); shift;;
  esac
done
((${#targets[@]})) || targets=(request_fuzzer json_files_fuzzer systemctl_fuzzer package_tree_fuzzer)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRINE_FUZZ=ON -DKESTRINE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
run_one() {
  local target=$1 corpus_name=${1%_fuzzer}
  [[ $corpus_name == json_files ]] && corpus_name=json
  local dict=()
  [[ -f fuzz/$corpus_name.dict ]] && dict=(-dict=fuzz/"$corpus_name".dict)
  local work=build-fuzz/corpus/$target
  mkdir -p "$work"
  cp -n fuzz/corpus/"$corpus_name"/* "$work"/ 2>/dev/null || true
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/"$target" "$work" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
    -artifact_prefix=build-fuzz/findings/"$target"- -print_final_stats=1 >build-fuzz/"$target".log 2>&1 || {
    echo "FINDING in $target:"; tail -n 60 build-fuzz/"$target".log; return 1; }
  grep -E '^stat::number_of_executed_units|^Done' build-fuzz/"$target".log | tr '\n' ' '; echo
}

status=0
if ((parallel > 1)); then
  pids=()
  for t in "${targets[@]}"; do run_one "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
else
  for t in "${targets[@]}"; do run_one "$t" || status=1; done
fi
exit $status
