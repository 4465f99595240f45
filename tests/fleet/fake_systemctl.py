#!/usr/bin/python3
"""A simulated host's service manager, for run.sh: fake_systemctl.py HOST_DIR ARGS...

Each service is the package of its name under the host's /opt/kestrine/node_modules/@tavrin. A service
runs the version that was on disk when it was last started or restarted (HOST_DIR/running/NAME), not the
one on disk now, so a health check only sees a new version once the service was restarted. The agent fails
at 2.0.0 on a host with HOST_DIR/fault. Every call is logged to HOST_DIR/systemctl.log, one line of
arguments each.

Answers what its callers ask: kestrine-core's health check ("show NAME --property=..."), and
ansible.builtin.systemd ("show NAME", "start", "restart", "stop").
"""

import json
import os
import sys

HEALTH_PROPERTIES = '--property=ActiveState,SubState,MainPID'


def on_disk(unit):
    try:
        with open('/opt/kestrine/node_modules/@tavrin/%s/package.json' % unit) as f:
            return json.load(f)['version']
    except (OSError, ValueError, KeyError):
        return None


def main():
    host, args = sys.argv[1], sys.argv[2:]
    with open(os.path.join(host, 'systemctl.log'), 'a') as log:
        log.write(' '.join(args) + '\n')
    if len(args) not in (2, 3) or (len(args) == 3 and (args[0], args[2]) != ('show', HEALTH_PROPERTIES)):
        sys.stderr.write('unexpected: systemctl %s\n' % ' '.join(args))
        return 1
    verb, unit = args[0], args[1]
    if unit.endswith('.service'):
        unit = unit[:-len('.service')]
    running = os.path.join(host, 'running', unit)
    if verb in ('start', 'restart'):
        version = on_disk(unit)
        if version is None:
            sys.stderr.write('Job for %s.service failed: nothing to run\n' % unit)
            return 1
        os.makedirs(os.path.dirname(running), exist_ok=True)
        with open(running, 'w') as f:
            f.write(version)
        return 0
    if verb == 'stop':
        if os.path.exists(running):
            os.remove(running)
        return 0
    if verb != 'show':
        sys.stderr.write('unexpected: systemctl %s\n' % ' '.join(args))
        return 1
    version = None
    if os.path.exists(running):
        with open(running) as f:
            version = f.read()
    pid = 4200 + int(os.path.basename(host.rstrip('/'))[len('host'):])
    if version is None:
        state = ('inactive', 'dead', 0)
    elif unit == 'agent' and version == '2.0.0' and os.path.exists(os.path.join(host, 'fault')):
        state = ('failed', 'failed', 0)
    else:
        state = ('active', 'running', pid)
    lines = ['ActiveState=%s' % state[0], 'SubState=%s' % state[1], 'MainPID=%d' % state[2]]
    if len(args) == 2:
        lines = ['Id=%s.service' % unit, 'LoadState=loaded'] + lines
    sys.stdout.write('\n'.join(lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
