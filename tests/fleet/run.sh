#!/usr/bin/env bash
# The Ansible collection kestrine.core driven by the real ansible-playbook
# (/usr/bin, Debian's ansible-core) over four simulated hosts, each an install
# root of its own with the real bun and the service under test, against a
# local registry on 127.0.0.1. Also runs the example docs/rolling-update.yml.
#   run.sh KESTRINE_CORE NPM_TOOLS
# KESTRINE_CORE is the built service; NPM_TOOLS holds node_modules/.bin/bun and
# verdaccio (the pinned tools). Runs as root: every host is a private mount
# namespace with its own directory bound onto /opt (see fleet-lib.sh).
# KESTRINE_FLEET_KEEP=1 keeps the work directory: each play's output, record
# and systemctl calls (out/), the hosts, the registry's log.
# check.py checks each play from its record (callback_plugins/fleet_record.py),
# the versions on each host's disk and the calls of its service manager.
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 KESTRINE_CORE NPM_TOOLS" >&2; exit 2; }
core=$(readlink -f "$1")
tools=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
check=$here/check.py
# shellcheck source-path=SCRIPTDIR source=fleet-lib.sh
. "$here/fleet-lib.sh"
started=$SECONDS
fleet_start

# agent: latest ends at 2.0.0; 2.1.0's postinstall fails, so installing it
# fails and the root is put back. web and cron: more packages for lists.
publish agent 1.0.0 latest
publish agent 1.1.0 latest
publish agent 2.1.0 broken 'exit 3'
publish agent 2.0.0 latest
publish web 1.0.0 latest
publish web 1.1.0 latest
publish cron 1.0.0 latest
tags=$(curl -sf "${url}@tavrin%2fagent" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["dist-tags"])')
[[ $tags == "{'latest': '2.0.0', 'broken': '2.1.0'}" ]] || { echo "dist-tags: $tags" >&2; exit 1; }

hosts=(host1 host2 host3 host4)
faulty=host4
fleet_hosts "${hosts[@]}"
fleet_ansible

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
# f. The example rolling update, with one host whose agent fails at 2.0.0.
# To the broken version: the first batch fails its update and the rollout
# stops there.
touch "$work/hosts/$faulty/fault"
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

# h. Several packages in one task, in the order given; the handler restarts
# the services of the two it installed; once more, nothing to do.
list='{"names": ["@tavrin/web", "@tavrin/cron", "@tavrin/agent"]}'
predict h-list-check 0 "$package" --diff -e state=present -e "$list"
play h-list 0 "$package" --diff -e state=present -e "$list"
verify h-list
play h-list-again 0 "$package" -e state=present -e "$list"
verify h-list-again
# i. Remove a package, predicted with its diff, then put it back from what
# the removal recorded: without the registry, from the kept lockfile.
web='{"names": ["@tavrin/web"]}'
predict i-absent-check 0 "$package" --diff -e state=absent -e "$web"
play i-absent 0 "$package" --diff -e state=absent -e "$web"
verify i-absent
play i-absent-again 0 "$package" -e state=absent -e "$web"
verify i-absent-again
registry_stop
play i-rolled-back 0 "$package" --diff -e state=rolled_back -e "$web"
registry_serve
verify i-rolled-back
# j. The agent's files are lost: present without a version installs what the
# root declares (1.0.0, pinned), not the registry's latest.
for name in "${hosts[@]}"; do rm -r "$work/hosts/$name/opt/kestrine/node_modules/@tavrin/agent"; done
predict j-repair-check 0 "$package" --diff -e state=present
play j-repair 0 "$package" --diff -e state=present
verify j-repair
# k. Every installed package to its latest version, in one task.
play k-every-latest 0 "$package" -e state=latest -e '{"names": "*"}'
verify k-every-latest

echo "fleet run passed in $((SECONDS - started)) s"
