#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its metadata, unpacks
# it into a temporary directory and runs the unpacked binary through one
# request.
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Built under the most open umask: the modes must not follow it.
(umask 000 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/kestrine-core_*.deb)
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "kestrine-core_${version}_${arch}.deb" ]] || { echo "unexpected file name $deb"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrine-core ]]
[[ $(field Version) == "$version" ]]
[[ $(field Architecture) == "$arch" ]]
[[ $(field Maintainer) == *"<"*"@"*">" ]] || { echo "maintainer: $(field Maintainer)"; exit 1; }
[[ $(field Depends) == *libc6* ]] || { echo "depends: $(field Depends)"; exit 1; }
[[ -n $(field Description) ]]

bad_modes=$(dpkg-deb -c "$deb" | awk '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
  $1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print }')
[[ -z $bad_modes ]] || { echo "modes that follow the builder's umask:"; echo "$bad_modes"; exit 1; }

dpkg-deb -x "$deb" "$work/root"
[[ -f $work/root/usr/share/doc/kestrine-core/protocol.md ]]
[[ -f $work/root/usr/share/man/man1/kestrine.1 ]]
[[ $("$work/root/usr/bin/kestrine" --version) == "$version" ]]
# The operator's command runs; a service that cannot be started is status 3.
set +e
"$work/root/usr/bin/kestrine" --service /nonexistent list 2>/dev/null
[[ $? == 3 ]] || { echo "kestrine with no service did not exit 3"; exit 1; }
set -e
answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":"p","method":"shutdown"}' | "$work/root/usr/bin/kestrine-core")
[[ $answer == '{"jsonrpc":"2.0","id":"p","result":{"shutting_down":true}}' ]] || { echo "answer: $answer"; exit 1; }
echo "package ok: $(basename "$deb"), Depends: $(field Depends)"
