#!/usr/bin/env bash
# Sanity checks of the Ansible collection kestrine.core (ansible/ansible_collections/kestrine/core)
# that work offline, with Debian's ansible-core and interpreter; fails on any finding. Ends with a
# build of the collection artifact.
#
# ansible-test sanity tests that cannot run offline here: each needs a virtual environment into which
# ansible-test pip-installs pinned requirements from PyPI, after downloading get-pip.py to bootstrap pip.
# What runs instead is the same checker run directly, or the nearest offline substitute:
#   ansible-doc       pinned Jinja2, PyYAML, packaging from PyPI   -> ansible-doc (text and --json) of each module
#   import            pinned PyYAML from PyPI                      -> ansible-test's importer in a bare venv
#   pep8              pinned pycodestyle from PyPI                 -> Debian's pycodestyle with ansible-test's settings
#   pylint            pinned pylint 2.15 from PyPI                 -> Debian's pylint 2.16 with ansible-test's config and plugins
#   runtime-metadata  pinned PyYAML, voluptuous from PyPI          -> its checker with Debian's interpreter
#   validate-modules  pinned Jinja2, PyYAML, voluptuous from PyPI  -> its validator with Debian's interpreter
#   yamllint          pinned yamllint from PyPI                    -> ansible-test's yamllinter with Debian's yamllint
# Every other ansible-test sanity test runs through ansible-test itself (--local); changelog, empty-init,
# pslint, shellcheck and action-plugin-docs find nothing of theirs in this collection.
set -euo pipefail
cd "$(dirname "$0")/.."

repo=$PWD
src=$repo/ansible/ansible_collections/kestrine/core
py=/usr/bin/python3
at=$($py -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')
pyversion=$($py -c 'import sys; print("%d.%d" % sys.version_info[:2])')
ansible_version=$($py -c 'from ansible.release import __version__ as v; print(".".join(v.split(".")[:2]))')
offline_skipped=(ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ansible-test needs the collection at .../ansible_collections/NAMESPACE/NAME, and outside a git work
# tree, where it would only see committed files.
coll=$work/ansible_collections/kestrine/core
mkdir -p "$(dirname "$coll")"
cp -r "$src" "$coll"
find "$coll" \( -name __pycache__ -o -name .pytest_cache -o -path "$coll/tests/output" \) -prune -exec rm -rf {} +
version=$($py -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["version"])' "$coll/galaxy.yml")

# ansible-test keeps its virtual environments under ~/.ansible; keep them out of the real home.
export HOME=$work/home
mkdir -p "$HOME"
# The settings ansible-test gives the checkers it runs: an empty configuration, the collection's root.
export ANSIBLE_CONFIG=$work/ansible.cfg
: >"$ANSIBLE_CONFIG"
export ANSIBLE_COLLECTIONS_PATH=$work
export ANSIBLE_LIBRARY=/dev/null ANSIBLE_DEPRECATION_WARNINGS=false ANSIBLE_DEVEL_WARNING=false ANSIBLE_FORCE_COLOR=false

summary=()
failures=0
run_check() {
  local name=$1
  shift
  echo "== $name"
  if (cd "$coll" && "$@"); then
    summary+=("ok      $name")
  else
    summary+=("FAILED  $name")
    failures=$((failures + 1))
    echo "FAILED: $name"
  fi
}

# Fails when the command fails or prints anything: these checkers report findings on standard output.
quiet() {
  local out
  out=$("$@" 2>&1) || {
    printf '%s\n' "$out"
    return 1
  }
  [[ -z $out ]] || {
    printf '%s\n' "$out"
    return 1
  }
}

python_files() { find . -name '*.py' -not -path './tests/output/*' | sed 's|^\./||' | sort; }
module_files() { find plugins/modules -name '*.py' -not -name '__init__.py' | sort; }

ansible_test_offline() {
  local skips=()
  for t in "${offline_skipped[@]}"; do skips+=(--skip-test "$t"); done
  ansible-test sanity --local --color no --python "$pyversion" --python-interpreter "$py" "${skips[@]}"
}

validate_modules() {
  local status=0
  # --arg: also check each module's declared arguments against its
  # documentation (the option's full name has a longer form; the tool takes
  # any unambiguous prefix).
  # shellcheck disable=SC2046
  $py "$at/_util/controller/sanity/validate-modules/validate.py" --format json --arg \
    --collection ansible_collections/kestrine/core --collection-version "$version" $(module_files) \
    >"$work/validate-modules.json" || status=$?
  # 3 means findings, which are read from the report below.
  [[ $status == 0 || $status == 3 ]] || return 1
  # Findings listed in the ignore file are accepted, as ansible-test accepts them.
  $py - "$work/validate-modules.json" "tests/sanity/ignore-$ansible_version.txt" <<'EOF'
import json, os, sys
report = json.load(open(sys.argv[1]))
ignored = set()
if os.path.exists(sys.argv[2]):
    for line in open(sys.argv[2]):
        entry = line.split('#', 1)[0].split()
        if len(entry) == 2 and entry[1].startswith('validate-modules:'):
            ignored.add((entry[0], entry[1].split(':', 1)[1]))
findings = ['%s:%s:%s: %s: %s' % (path, e.get('line', 0), e.get('column', 0), e['code'], e['msg'])
            for path, result in sorted(report.items()) for e in result['errors'] if (path, e['code']) not in ignored]
for finding in findings:
    print(finding)
sys.exit(1 if findings else 0)
EOF
}

import_modules() {
  local venv=$work/import-venv pylib=$work/import-pylib
  # Modules must import with nothing but the standard library and ansible's module_utils.
  $py -m venv --without-pip "$venv" || return 1
  mkdir -p "$pylib/empty" "$pylib/ansible-only" tests/output/.tmp || return 1
  ln -s "$($py -c 'import ansible, os; print(os.path.dirname(ansible.__file__))')" "$pylib/ansible-only/ansible" || return 1
  find plugins/modules plugins/module_utils -name '*.py' | sort | quiet env \
    SANITY_TEMP_PATH=tests/output/.tmp SANITY_IMPORTER_TYPE=module SANITY_COLLECTION_FULL_NAME=kestrine.core \
    SANITY_EXTERNAL_PYTHON="$py" SANITY_YAML_TO_JSON="$at/_util/controller/tools/yaml_to_json.py" \
    ANSIBLE_CONTROLLER_MIN_PYTHON_VERSION=3.9 PYTHONPATH="$pylib/empty:$pylib/ansible-only" \
    "$venv/bin/python" "$at/_util/target/sanity/import/importer.py"
}

pep8() {
  local ignore
  ignore=$(grep -v '^#' "$at/_util/controller/sanity/pep8/current-ignore.txt" | grep . | sort | paste -sd,)
  # shellcheck disable=SC2046
  quiet $py -m pycodestyle --max-line-length 160 --config /dev/null --ignore "$ignore" $(python_files)
}

pylint_check() {
  # ansible-test's own configuration and checker plugins, with Debian's pylint (2.16) where ansible-test
  # would pin its own; the plugins find the collection's plugin folders through these variables.
  local plugins=$at/_util/controller/sanity/pylint
  mkdir -p "$work/pylint-home" || return 1
  # shellcheck disable=SC2046
  quiet env PYLINTHOME="$work/pylint-home" PYTHONPATH="$plugins/plugins:$work:$coll" \
    ANSIBLE_TEST_MODULES_PATH="$coll/plugins/modules/" ANSIBLE_TEST_MODULE_UTILS_PATH="$coll/plugins/module_utils/" \
    $py -m pylint --jobs 0 --reports n --score n --max-line-length 160 --max-complexity 20 \
    --rcfile "$plugins/config/collection.cfg" --load-plugins deprecated,string_format,unwanted,pylint.extensions.mccabe \
    --collection-name kestrine.core --collection-version "$version" $(python_files)
}

yamllint_files() {
  # What ansible-test lints: YAML files, and the documentation of every plugin but module_utils.
  { find . \( -name '*.yml' -o -name '*.yaml' \) -not -path './tests/output/*' | sed 's|^\./||'
    find plugins -name '*.py' -not -name '__init__.py' -not -path 'plugins/module_utils/*'; } |
    sort | $py "$at/_util/controller/sanity/yamllint/yamllinter.py" >"$work/yamllint.json" || return 1
  $py -c 'import json, sys
messages = json.load(open(sys.argv[1]))["messages"]
for m in messages:
    print("%(path)s:%(line)s:%(column)s: %(code)s: %(message)s" % m)
sys.exit(1 if messages else 0)' "$work/yamllint.json"
}

runtime_metadata() {
  quiet $py "$at/_util/controller/sanity/code-smell/runtime-metadata.py" meta/runtime.yml
}

# ansible-doc must render the documentation without a warning.
quiet_doc() { ansible-doc -t module "$@" >/dev/null 2>"$work/ansible-doc.err" && [[ ! -s $work/ansible-doc.err ]]; }

ansible_doc() {
  local module errors=0
  for module in $(module_files); do
    module=kestrine.core.$(basename "$module" .py)
    if ! quiet_doc "$module" || ! quiet_doc --json "$module"; then
      echo "ansible-doc $module:"
      cat "$work/ansible-doc.err"
      errors=1
    fi
  done
  return $errors
}

shellcheck_scripts() {
  quiet shellcheck -x "$repo/scripts/ansible-sanity.sh" "$repo"/tests/fleet/*.sh
}

galaxy_build() {
  local artifact
  ansible-galaxy collection build "$src" --output-path "$work/dist" >/dev/null || return 1
  artifact=$work/dist/kestrine-core-$version.tar.gz
  [[ -f $artifact ]] || {
    echo "no artifact kestrine-core-$version.tar.gz"
    return 1
  }
  # Built from the working copy, where tests leave caches that build_ignore must keep out.
  if tar tzf "$artifact" | grep -E '(__pycache__|\.pytest_cache|\.pyc$|^tests/output)'; then
    echo "the artifact holds caches or test output"
    return 1
  fi
  echo "built $(basename "$artifact")"
}

run_check "ansible-test sanity (offline tests)" ansible_test_offline
run_check "validate-modules (direct)" validate_modules
run_check "import (ansible-test importer in a bare venv)" import_modules
run_check "pep8 (Debian pycodestyle)" pep8
run_check "pylint (ansible-test's config and plugins, Debian's pylint)" pylint_check
run_check "yamllint (ansible-test yamllinter)" yamllint_files
run_check "runtime-metadata (direct)" runtime_metadata
run_check "ansible-doc" ansible_doc
run_check "shellcheck of this script and the fleet test's" shellcheck_scripts
run_check "ansible-galaxy collection build" galaxy_build

echo
echo "checks run:"
printf '  %s\n' "${summary[@]}"
echo "not run through ansible-test (their pip requirements need the network): ${offline_skipped[*]}"
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all ansible sanity checks passed"
