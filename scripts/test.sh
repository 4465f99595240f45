#!/usr/bin/env bash
# Builds everything and runs every test: unit, black-box and the real package
# manager against a local registry, then the unit and black-box tests once
# more under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz
# target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything the tests need beyond building, installed here so that this one
# command works on a fresh machine.
scripts/install-deps.sh --tests
scripts/install-npm-tools.sh build/npm-tools

# The black-box tests bind a temporary directory over /opt inside a private
# mount namespace; the mount point itself must exist.
[[ -d /opt ]] || mkdir -p /opt

jobs=$(nproc)
# The tests are switched on here: the README's run command configures the same
# build directory without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRINE_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRINE_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs" --target unit_tests blackbox_tests kestrine-core
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -L sanitize

# Each fuzz target for a short, bounded time, so a regression is caught.
scripts/fuzz.sh --seconds "${KESTRINE_FUZZ_SECONDS:-60}" --jobs 2

echo "all tests passed"
