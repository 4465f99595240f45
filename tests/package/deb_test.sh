#!/usr/bin/env bash
# Builds the Debian packages from the build tree under the most open umask,
# checks them as Debian does (lintian: no error, no warning), checks their
# metadata, modes and documents, unpacks the main package and runs what it
# ships: both programs and the bash completion.
#   deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'echo "deb_test.sh: failed at line $LINENO: $BASH_COMMAND"' ERR

(umask 000 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null)
arch=$(dpkg --print-architecture)
deb=$work/out/kestrine-core_${version}-1_${arch}.deb
dbgsym=$work/out/kestrine-core-dbgsym_${version}-1_${arch}.deb
[[ -f $deb && -f $dbgsym ]] || { echo "unexpected files:"; ls "$work/out"; exit 1; }

# Debian's own checks. Overrides (the package is not uploaded to Debian, so
# its changelog closes no bug there) are listed in the package itself.
report=$(lintian --info "$deb" "$dbgsym" 2>&1 || true)
if grep -E '^[EW]: ' <<<"$report"; then echo "lintian found errors or warnings"; exit 1; fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kestrine-core ]]
[[ $(field Version) == "$version-1" ]]
[[ $(field Architecture) == "$arch" ]]
[[ $(field Maintainer) == *"<"*"@"*">" ]] || { echo "maintainer: $(field Maintainer)"; exit 1; }
[[ $(field Depends) == *libc6* && $(field Depends) == *libnettle8* ]] || { echo "depends: $(field Depends)"; exit 1; }
[[ $(field Depends) != *libssl* ]] || { echo "depends on libssl: $(field Depends)"; exit 1; }
[[ $(field Recommends) == "npm, systemd" ]] || { echo "recommends: $(field Recommends)"; exit 1; }
[[ $(dpkg-deb -f "$dbgsym" Depends) == "kestrine-core (= $version-1)" ]]

for package in "$deb" "$dbgsym"; do
  bad_modes=$(dpkg-deb -c "$package" | awk '
    $1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
    $1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print }')
  [[ -z $bad_modes ]] || { echo "modes that follow the builder's umask:"; echo "$bad_modes"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$dbgsym" "$work/dbg"
doc=$work/root/usr/share/doc/kestrine-core
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
# First lines read whole (sed), so that no writer meets a closed pipe.
first_line() { zcat "$1" | sed -n 1p; }
[[ $(first_line "$doc/changelog.Debian.gz") == "kestrine-core ($version-1) "* ]] || { echo "changelog"; exit 1; }
[[ $(first_line "$doc/protocol.md.gz") == '# Kestrine Core protocol reference' ]] || { echo "protocol.md.gz"; exit 1; }
grep -q bunfig.toml "$doc/README.Debian"
for page in man1/kestrine.1.gz man8/kestrine-core.8.gz; do
  [[ $(first_line "$work/root/usr/share/man/$page") == .TH* ]] || { echo "$page"; exit 1; }
  # The page renders without a warning from groff.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$work/root/usr/share/man/$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings"; exit 1; }
done
# Stripped programs; their debug information found by build ID.
for program in kestrine kestrine-core; do
  [[ $(file "$work/root/usr/bin/$program") == *", stripped"* ]] || { echo "$program is not stripped"; exit 1; }
  id=$(readelf -n "$work/root/usr/bin/$program" | sed -n 's/^ *Build ID: *//p')
  [[ -f $work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] || { echo "no debug file for $program"; exit 1; }
done

[[ $("$work/root/usr/bin/kestrine" --version) == "$version" ]]
[[ $("$work/root/usr/bin/kestrine-core" --version </dev/null) == "kestrine-core $version" ]]
# The operator's command runs; a service that cannot be started is status 3.
set +e
"$work/root/usr/bin/kestrine" --service /nonexistent list 2>/dev/null
[[ $? == 3 ]] || { echo "kestrine with no service did not exit 3"; exit 1; }
set -e
answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":"p","method":"shutdown"}' | "$work/root/usr/bin/kestrine-core")
[[ $answer == '{"jsonrpc":"2.0","id":"p","result":{"shutting_down":true}}' ]] || { echo "answer: $answer"; exit 1; }

# The completion, sourced in bash: verbs, then an option's values.
completion=$work/root/usr/share/bash-completion/completions/kestrine
verbs=$(bash -c "source '$completion'; COMP_WORDS=(kestrine ro); COMP_CWORD=1; _kestrine; echo \${COMPREPLY[*]}")
[[ $verbs == rollback ]] || { echo "completion of 'ro': $verbs"; exit 1; }
levels=$(bash -c "source '$completion'; COMP_WORDS=(kestrine audit --fail-on h); COMP_CWORD=3; _kestrine; echo \${COMPREPLY[*]}")
[[ $levels == high ]] || { echo "completion of --fail-on h: $levels"; exit 1; }
echo "packages ok: $(basename "$deb") $(basename "$dbgsym"), Depends: $(field Depends)"
