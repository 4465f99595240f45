#!/usr/bin/python3
"""What run.sh's plays did, from their records (callback_plugins/fleet_record.py),
the hosts' disks and the calls of their service managers (fake_systemctl.py).

  check.py snapshot WORK    keeps each host's root files before a play that must not change them
  check.py CASE WORK        checks the play recorded in WORK/out/CASE.json (see CASES)

Exits 1 with every mismatch listed.
"""

import hashlib
import json
import os
import sys

HOSTS = ['host1', 'host2', 'host3', 'host4']
AGENT, WEB, CRON = '@tavrin/agent', '@tavrin/web', '@tavrin/cron'
FRESH_MANIFEST = b'{"name":"kestrine-root","private":true,"trustedDependencies":["@tavrin/agent"]}'
# What a play that must change nothing leaves byte for byte (None: absent).
ROOT_FILES = ['package.json', 'bun.lock'] + [
    path % name for name in ('agent', 'web', 'cron')
    for path in ('node_modules/@tavrin/%s/package.json', 'backups/tavrin-%s.json')]
RECAP_KEYS = ['ok', 'changed', 'unreachable', 'failures', 'skipped', 'rescued', 'ignored']
PACKAGE_TASK = 'Packages at the wanted state'
RESTART = 'Restart the services of the changed packages'

problems = []


def expect(what, got, want):
    if got != want:
        problems.append('%s: got %r, want %r' % (what, got, want))


class Play(object):
    """One ansible-playbook run: its recap, and each host's result of each task."""

    def __init__(self, work, case):
        with open(os.path.join(work, 'out', case + '.json')) as f:
            doc = json.load(f)
        self.stats = doc['stats']
        self.results = doc['results']  # task name -> host -> result

    def result(self, task, host):
        found = self.results.get(task, {}).get(host)
        if found is None:
            problems.append('%s: no result of %r' % (host, task))
            return {}
        return found

    def expect_recap(self, want):
        """want: host -> (ok, changed, failed, skipped, ignored); unreachable and rescued are 0."""
        expect('hosts in the recap', sorted(self.stats), sorted(want))
        for host, (ok, changed, failed, skipped, ignored) in want.items():
            row = self.stats.get(host, {})
            expect('%s recap' % host, tuple(row.get(k, 0) for k in RECAP_KEYS),
                   (ok, changed, 0, failed, skipped, 0, ignored))


def root(work, host):
    return os.path.join(work, 'hosts', host, 'opt', 'kestrine')


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except FileNotFoundError:
        return None


def on_disk(work, host, name=AGENT):
    """(declared, installed) of a package, read from the host's files."""
    manifest = json.loads(read(os.path.join(root(work, host), 'package.json')))
    unpacked = read(os.path.join(root(work, host), 'node_modules', name, 'package.json'))
    return (manifest.get('dependencies', {}).get(name),
            None if unpacked is None else json.loads(unpacked)['version'])


def expect_disk(work, want, name=AGENT):
    """want: host -> (declared, installed)."""
    for host, versions in want.items():
        expect('%s %s on disk' % (host, name), on_disk(work, host, name), versions)


def service_calls(work, case, host):
    """What the play asked the host's service manager, less the queries of ansible.builtin.systemd that
    come before each of its actions: "health NAME" for kestrine-core's health check, else the call."""
    with open(os.path.join(work, 'out', '%s.%s.systemctl' % (case, host))) as f:
        calls = []
        for line in f.read().splitlines():
            words = line.split()
            if words[0] == 'show' and len(words) == 3:
                calls.append('health ' + words[1])
            elif words[0] != 'show':
                calls.append(line)
        return calls


def running(work, host, service):
    """The version the host's service runs (started or restarted at), None when it is not running."""
    data = read(os.path.join(work, 'hosts', host, 'running', service))
    return None if data is None else data.decode()


def fingerprints(work, host):
    found = {}
    for name in ROOT_FILES:
        data = read(os.path.join(root(work, host), name))
        found[name] = None if data is None else hashlib.sha256(data).hexdigest()
    return found


def snapshot(work):
    with open(os.path.join(work, 'snapshot.json'), 'w') as f:
        json.dump({host: fingerprints(work, host) for host in HOSTS}, f)


def expect_untouched(work):
    """The root files are as the last snapshot found them."""
    with open(os.path.join(work, 'snapshot.json')) as f:
        kept = json.load(f)
    for host in HOSTS:
        now = fingerprints(work, host)
        for name in ROOT_FILES:
            expect('%s %s since the snapshot' % (host, name), now[name], kept[host][name])


def state(versions):
    return {'declared': versions[0], 'installed': versions[1]}


def shown(versions):
    """The diff text of a package state."""
    return 'declared: %s\ninstalled: %s\n' % tuple('(none)' if v is None else v for v in versions)


def diff_of(name, before, after):
    return {'before_header': name, 'after_header': name, 'before': shown(before), 'after': shown(after)}


def every(value):
    return {host: value for host in HOSTS}


# The package plays, every host alike. Each package the task reached, in
# order, as pkg(): before and after as (declared, installed), changed, the
# rollback target after, and the service message of a change. Then whether the
# play ran with --diff, and for a check-mode run check=True, for a real run the
# check-mode run that predicted it and the calls of the service manager that
# the restart handler made (each host alike).
NEW = (None, None)
V1 = ('1.0.0', '1.0.0')
V2 = ('2.0.0', '2.0.0')
WEB_LATEST = ('^1.1.0', '1.1.0')
CRON_LATEST = ('^1.0.0', '1.0.0')


def pkg(name, before, after, changed, target=None, message=None):
    return dict(name=name, before=before, after=after, changed=changed, target=target, message=message)


def agent(before, after, changed, target=None, message=None):
    return [pkg(AGENT, before, after, changed, target, message)]


LIST = [pkg(WEB, NEW, WEB_LATEST, True), pkg(CRON, NEW, CRON_LATEST, True), pkg(AGENT, V1, V1, False, '2.0.0')]
PACKAGE_PLAYS = {
    'a-check': dict(packages=agent(NEW, V1, True), diff=True, check=True),
    'a-present': dict(packages=agent(NEW, V1, True), diff=True, predicted_by='a-check', calls=['start agent']),
    'b-again': dict(packages=agent(V1, V1, False)),
    'c-latest-check': dict(packages=agent(V1, V2, True), diff=True, check=True),
    'c-latest': dict(packages=agent(V1, V2, True, '1.0.0'), diff=True, predicted_by='c-latest-check',
                     calls=['restart agent']),
    'c-rolled-back-check': dict(packages=agent(V2, V1, True, '1.0.0'), diff=True, check=True),
    'c-rolled-back': dict(packages=agent(V2, V1, True, '1.0.0', 'Rolled back ' + AGENT), diff=True,
                          predicted_by='c-rolled-back-check', calls=['restart agent']),
    'c-rolled-back-again': dict(packages=agent(V1, V1, False, '1.0.0'), diff=True),
    # After the rolling updates every host runs 2.0.0, put there by an install.
    'g-present': dict(packages=agent(V2, V1, True, '2.0.0'), calls=['restart agent']),
    'g-again': dict(packages=agent(V1, V1, False, '2.0.0')),
    # Three names in one task: two installed, in the order given, one left as it was.
    'h-list-check': dict(packages=LIST, diff=True, check=True),
    'h-list': dict(packages=LIST, diff=True, predicted_by='h-list-check', calls=['start web', 'start cron']),
    'h-list-again': dict(packages=[dict(p, before=p['after'], changed=False) for p in LIST]),
    # Removed, its version recorded; put back without the registry, from the kept lockfile, at the
    # range declared before.
    'i-absent-check': dict(packages=[pkg(WEB, WEB_LATEST, NEW, True)], diff=True, check=True),
    'i-absent': dict(packages=[pkg(WEB, WEB_LATEST, NEW, True, '1.1.0', 'Removed ' + WEB)], diff=True,
                     predicted_by='i-absent-check', calls=['stop web']),
    'i-absent-again': dict(packages=[pkg(WEB, NEW, NEW, False, '1.1.0')]),
    'i-rolled-back': dict(packages=[pkg(WEB, NEW, WEB_LATEST, True, '1.1.0', 'Rolled back ' + WEB)], diff=True,
                          calls=['start web']),
    # The agent's files gone: installed again as declared, pinned at 1.0.0.
    'j-repair-check': dict(packages=agent(('1.0.0', None), V1, True, '2.0.0'), diff=True, check=True),
    'j-repair': dict(packages=agent(('1.0.0', None), V1, True, '2.0.0'), diff=True, predicted_by='j-repair-check',
                     calls=['restart agent']),
    # "*": every installed package, by name; only the agent has a newer version.
    'k-every-latest': dict(packages=[pkg(AGENT, V1, V2, True, '1.0.0'), pkg(CRON, CRON_LATEST, CRON_LATEST, False),
                                     pkg(WEB, WEB_LATEST, WEB_LATEST, False, '1.1.0')],
                           calls=['restart agent']),
}


def package_play(work, case):
    c = PACKAGE_PLAYS[case]
    packages = c['packages']
    changed = any(p['changed'] for p in packages)
    check = c.get('check', False)
    play = Play(work, case)
    # The task, and when it changed something the handler that restarts (or stops) the services.
    play.expect_recap(every((2, 2, 0, 0, 0) if changed else (1, 0, 0, 0, 0)))
    for host in HOSTS:
        r = play.result(PACKAGE_TASK, host)
        expect('%s ended' % host, r.get('_status'), 'ok')
        expect('%s changed' % host, r.get('changed'), changed)
        expect('%s predicted' % host, r.get('predicted'), check)
        expect('%s error_kind' % host, r.get('error_kind'), None)
        results = r.get('results') or []
        expect('%s packages' % host, [e.get('name') for e in results], [p['name'] for p in packages])
        for p, e in zip(packages, results):
            what = '%s %s' % (host, p['name'])
            expect('%s changed' % what, e.get('changed'), p['changed'])
            expect('%s service' % what, e.get('service'), p['name'].split('/')[1])
            expect('%s before' % what, e.get('before'), state(p['before']))
            expect('%s after' % what, e.get('after'), state(p['after']))
            expect('%s version' % what, e.get('version'), p['after'][1])
            expect('%s rollback_target' % what, e.get('rollback_target'), p['target'])
            if not p['changed'] or check:
                expect('%s message' % what, e.get('message'), None)
            elif p['message']:
                expect('%s message' % what, e.get('message'), p['message'])
        if len(packages) == 1:
            # One name: its fields at the top too, as a task of one package has them.
            for key in ('before', 'after', 'version', 'rollback_target', 'message', 'service'):
                expect('%s %s at the top' % (host, key), r.get(key), results[0].get(key) if results else None)
        if c.get('diff'):
            diffs = [diff_of(p['name'], p['before'], p['after']) for p in packages]
            expect('%s diff' % host, r.get('diff'), diffs[0] if len(diffs) == 1 else diffs)
        if 'predicted_by' in c:
            guess = Play(work, c['predicted_by']).result(PACKAGE_TASK, host)
            expect('%s changed: check mode against the run' % host, guess.get('changed'), r.get('changed'))
            for g, e in zip(guess.get('results') or [], results):
                for key in ('changed', 'after', 'version'):
                    expect('%s %s %s: check mode against the run' % (host, e.get('name'), key), g.get(key), e.get(key))
        if changed:
            items = play.result(RESTART, host).get('results', [])
            expect('%s restarted' % host, [(i.get('item', {}).get('service'), i.get('state')) for i in items],
                   [(p['name'].split('/')[1], 'started' if p['after'][1] else 'stopped')
                    for p in packages if p['changed']])
        # Check mode asks the service manager and changes nothing; a real run restarts what it changed.
        expect('%s service manager' % host, service_calls(work, case, host), [] if check else c.get('calls', []))
        if not check:
            for p in packages:
                if p['changed']:
                    expect('%s %s runs' % (host, p['name']), running(work, host, p['name'].split('/')[1]),
                           p['after'][1])
    if check:
        expect_untouched(work)
    for p in packages:
        expect_disk(work, every(p['before'] if check else p['after']), p['name'])


def a_check_fresh(work):
    """Check mode left the fresh roots as written: no lockfile, no node_modules."""
    for host in HOSTS:
        expect('%s manifest' % host, read(os.path.join(root(work, host), 'package.json')), FRESH_MANIFEST)
        expect('%s node_modules' % host, os.path.exists(os.path.join(root(work, host), 'node_modules')), False)


# Plays that fail on every host at 1.0.0 and change nothing: the error kind,
# and a line of the message.
FAILED_PLAYS = {
    # the root was put back after the postinstall failed
    'd-broken': dict(kind='failed', line='error: postinstall script from "@tavrin/agent" exited with 3'),
    'd-missing-check': dict(kind='not_found', line='No version 9.9.9 of @tavrin/agent in the registry', check=True),
    'd-missing': dict(kind='not_found', line='error: @tavrin/agent@9.9.9 failed to resolve'),
}


def failed_play(work, case):
    c = FAILED_PLAYS[case]
    play = Play(work, case)
    play.expect_recap(every((0, 0, 1, 0, 0)))
    for host in HOSTS:
        r = play.result(PACKAGE_TASK, host)
        expect('%s ended' % host, r.get('_status'), 'failed')
        expect('%s changed' % host, r.get('changed'), False)
        expect('%s predicted' % host, r.get('predicted'), c.get('check', False))
        expect('%s error_kind' % host, r.get('error_kind'), c['kind'])
        expect('%s before' % host, r.get('before'), state(V1))
        expect('%s after' % host, r.get('after'), state(V1))
        expect('%s rollback_target' % host, r.get('rollback_target'), '1.0.0')
        if c['line'] not in (r.get('msg') or '').split('\n'):
            problems.append('%s: no line %r in the message %r' % (host, c['line'], r.get('msg')))
        expect('%s service manager' % host, service_calls(work, case, host), [])
    expect_untouched(work)


def e_info(work):
    play = Play(work, 'e-info')
    play.expect_recap(every((1, 0, 0, 0, 0)))
    for host in HOSTS:
        r = play.result('Packages, versions and health', host)
        expect('%s packages' % host, r.get('packages'), [
            {'name': AGENT, 'installed': '1.0.0', 'declared': '1.0.0', 'rollback_target': '1.0.0', 'service': 'agent'}])
        expect('%s health' % host, r.get('health'), {'healthy': True, 'services': [
            {'name': 'agent', 'pid': 4200 + int(host[4:]), 'reason': None, 'status': 'active/running'}]})
        verified = [(v.get('packageName'), v.get('success'), v.get('intact')) for v in r.get('verify', [])]
        expect('%s verify' % host, verified, [(AGENT, True, True)])


UPDATE, GATE, ROLLBACK, STOP = ('Update @tavrin/agent to latest', 'Health gate',
                                'Put the batch back on the version it ran before', 'Stop the rollout')
RESTART_UPDATED, RESTART_ROLLED_BACK = ('Restart the services of the updated packages',
                                        'Restart the services of the rolled-back packages')


def expect_service_calls(work, case, want):
    """want: host -> the calls of its service manager during the play (see service_calls)."""
    for host, calls in want.items():
        expect('%s service manager' % host, service_calls(work, case, host), calls)


def f_rolling_broken(work):
    """2.1.0 fails to install on the first batch: nothing changed anywhere, the second batch never ran."""
    play = Play(work, 'f-rolling-broken')
    # update failed and ignored, gate skipped, judge, rollback skipped, stop failed
    play.expect_recap({'host1': (2, 0, 1, 2, 1), 'host2': (2, 0, 1, 2, 1)})
    for host in ('host1', 'host2'):
        r = play.result('Update @tavrin/agent to 2.1.0', host)
        expect('%s update' % host, (r.get('_status'), r.get('error_kind'), r.get('after')),
               ('ignored', 'failed', state(V1)))
        msg = play.result(STOP, host).get('msg') or ''
        if not (msg.startswith('The update failed (failed). Runs 1.0.0. The rollout stopped with this batch. '
                               'The service said: bun add failed: ')
                and msg.endswith('\nerror: postinstall script from "@tavrin/agent" exited with 3')):
            problems.append('%s: the stop message: %r' % (host, msg))
    expect_disk(work, every(V1))
    # Nothing changed, so nothing was restarted; the gate was not reached.
    expect_service_calls(work, 'f-rolling-broken', every([]))


def f_rolling(work):
    """host4 fails the gate: host3 and host4 go back to 1.0.0, host1 and host2 keep 2.0.0."""
    play = Play(work, 'f-rolling')
    play.expect_recap({
        # update, restart, gate, judge; no rollback, no stop
        'host1': (4, 2, 0, 2, 0), 'host2': (4, 2, 0, 2, 0),
        # update, restart, gate, judge, rollback, restart, then the stop fails
        'host3': (6, 4, 1, 0, 0),
        # the same, its gate failed and ignored
        'host4': (6, 4, 1, 0, 1),
    })
    for host in HOSTS:
        r = play.result(UPDATE, host)
        expect('%s update' % host, (r.get('_status'), r.get('changed'), r.get('before'), r.get('after')),
               ('ok', True, state(V1), state(V2)))
    for host in ('host3', 'host4'):
        r = play.result(ROLLBACK, host)
        expect('%s rollback' % host, (r.get('_status'), r.get('changed'), r.get('after')), ('ok', True, state(V1)))
    gate = play.result(GATE, 'host4')
    expect('host4 gate', (gate.get('_status'), gate.get('health')), ('ignored', {'healthy': False, 'services': [
        {'name': 'agent', 'pid': 0, 'reason': None, 'status': 'failed/failed'}]}))
    expect('host4 stop', play.result(STOP, 'host4').get('msg'),
           "Unhealthy after the update to 2.0.0: {'agent': 'failed/failed'}. Rolled back to 1.0.0. "
           "The rollout stopped with this batch.")
    expect('host3 stop', play.result(STOP, 'host3').get('msg'),
           'Its batch failed (host4). Rolled back to 1.0.0. The rollout stopped with this batch.')
    expect_disk(work, {'host1': V2, 'host2': V2, 'host3': V1, 'host4': V1})
    # Each service restarted before the gate asked about it, and again after the rollback: host4's agent
    # failed at 2.0.0, so it was started rather than restarted. Each runs what is on disk now.
    expect_service_calls(work, 'f-rolling', {
        'host1': ['restart agent', 'health agent'], 'host2': ['restart agent', 'health agent'],
        'host3': ['restart agent', 'health agent', 'restart agent'],
        'host4': ['restart agent', 'health agent', 'health agent', 'start agent']})
    for host in HOSTS:
        expect('%s restarted' % host, [i.get('item') for i in play.result(RESTART_UPDATED, host).get('results', [])],
               ['agent'])
    for host, version in (('host1', '2.0.0'), ('host2', '2.0.0'), ('host3', '1.0.0'), ('host4', '1.0.0')):
        expect('%s agent runs' % host, running(work, host, 'agent'), version)


def f_rolling_mended(work):
    """host4 is healthy at 2.0.0 now: the second batch is updated, the first left alone."""
    play = Play(work, 'f-rolling-mended')
    play.expect_recap({'host1': (3, 0, 0, 2, 0), 'host2': (3, 0, 0, 2, 0),
                       'host3': (4, 2, 0, 2, 0), 'host4': (4, 2, 0, 2, 0)})
    for host in HOSTS:
        expect('%s healthy' % host, play.result(GATE, host).get('health', {}).get('healthy'), True)
    expect_disk(work, every(V2))
    expect_service_calls(work, 'f-rolling-mended', {
        'host1': ['health agent'], 'host2': ['health agent'],
        'host3': ['restart agent', 'health agent'], 'host4': ['restart agent', 'health agent']})


def f_rolling_again(work):
    Play(work, 'f-rolling-again').expect_recap(every((3, 0, 0, 2, 0)))
    expect_disk(work, every(V2))
    expect_service_calls(work, 'f-rolling-again', every(['health agent']))


CASES = {case: (lambda work, case=case: package_play(work, case)) for case in PACKAGE_PLAYS}
CASES.update({case: (lambda work, case=case: failed_play(work, case)) for case in FAILED_PLAYS})
CASES.update({
    'a-check-fresh': a_check_fresh,
    'e-info': e_info,
    'f-rolling-broken': f_rolling_broken,
    'f-rolling': f_rolling,
    'f-rolling-mended': f_rolling_mended,
    'f-rolling-again': f_rolling_again,
})


def main():
    command, work = sys.argv[1:3]
    if command == 'snapshot':
        snapshot(work)
    else:
        CASES[command](work)
    if problems:
        print('%s:' % command, file=sys.stderr)
        for p in problems:
            print('  ' + p, file=sys.stderr)
        sys.exit(1)


if __name__ == '__main__':
    main()
