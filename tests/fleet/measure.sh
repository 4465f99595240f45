#!/usr/bin/env bash
# How long ten packages take over four simulated hosts (see fleet-lib.sh):
# one task that names all ten, against a loop of one task per name, each on
# hosts of its own that start fresh (nothing installed, an empty bun cache),
# then once more with nothing left to change. Prints the wall time of each
# ansible-playbook run and the median over the rounds. Not a test: it checks
# only that every run succeeded.
#   measure.sh KESTRINE_CORE NPM_TOOLS [ROUNDS]
set -euo pipefail
[[ $# -eq 2 || $# -eq 3 ]] || { echo "usage: $0 KESTRINE_CORE NPM_TOOLS [ROUNDS]" >&2; exit 2; }
core=$(readlink -f "$1")
tools=$(readlink -f "$2")
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=fleet-lib.sh
. "$here/fleet-lib.sh"
fleet_start

names=()
for n in 0 1 2 3 4 5 6 7 8 9; do
  publish "pkg$n" 1.0.0 latest
  names+=("@tavrin/pkg$n")
done
list=$(printf '"%s",' "${names[@]}")
list="[${list%,}]"

cat > "$work/one-task.yml" <<EOF
- hosts: fleet
  gather_facts: false
  tasks:
    - kestrine.core.package:
        name: $list
        executable: "{{ kestrine_core }}"
EOF
cat > "$work/ten-tasks.yml" <<EOF
- hosts: fleet
  gather_facts: false
  tasks:
    - kestrine.core.package:
        name: "{{ item }}"
        executable: "{{ kestrine_core }}"
      loop: $list
EOF

# PLAYBOOK HOSTS: the seconds one run takes.
timed() {
  local start end
  start=$(date +%s.%N)
  KESTRINE_FLEET_RECORD=$work/out/last.json ansible-playbook "$work/$1" --limit "$2" > "$work/out/last.log" 2>&1 ||
    { cat "$work/out/last.log" >&2; exit 1; }
  end=$(date +%s.%N)
  /usr/bin/python3 -c 'import sys; print("%.2f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$start" "$end"
}

fleet_ansible_ready=
results=$work/out/times
: > "$results"
for round in $(seq "$rounds"); do
  rm -rf "$work/hosts"
  fleet_hosts host1 host2 host3 host4 host5 host6 host7 host8
  if [[ -z $fleet_ansible_ready ]]; then fleet_ansible; fleet_ansible_ready=1; fi
  {
    echo "one-task install $(timed one-task.yml 'fleet[0:3]')"
    echo "ten-tasks install $(timed ten-tasks.yml 'fleet[4:7]')"
    echo "one-task again $(timed one-task.yml 'fleet[0:3]')"
    echo "ten-tasks again $(timed ten-tasks.yml 'fleet[4:7]')"
  } >> "$results"
  echo "round $round done" >&2
done

/usr/bin/python3 - "$results" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    shape, what, seconds = line.split()
    runs.setdefault((what, shape), []).append(float(seconds))
print('ten packages over four hosts, wall time of ansible-playbook in s (each round; median)')
for (what, shape), times in sorted(runs.items()):
    print('  %-8s %-10s %s; median %.2f' % (what, shape, ' '.join('%.2f' % t for t in times), statistics.median(times)))
EOF
