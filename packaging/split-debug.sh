#!/bin/sh
# Splits a binary as Debian does: a stripped copy for the package, and its
# debug information under .build-id/NN/REST.debug for the -dbgsym package.
#   split-debug.sh BINARY OUT_DIR
set -eu
binary=$1 out=$2
id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
[ -n "$id" ] || { echo "$binary has no build ID" >&2; exit 1; }
debug=$out/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
mkdir -p "$out/bin" "$(dirname "$debug")"
objcopy --only-keep-debug --compress-debug-sections "$binary" "$debug"
chmod 0644 "$debug"
objcopy --strip-debug --strip-unneeded --remove-section=.comment \
  --add-gnu-debuglink="$debug" "$binary" "$out/bin/$(basename "$binary")"
