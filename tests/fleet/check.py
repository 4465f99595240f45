#!/usr/bin/python3
"""What run.sh's plays did, from their records (callback_plugins/fleet_record.py)
and the hosts' disks.

  check.py snapshot WORK    keeps each host's root files before a play that must not change them
  check.py CASE WORK        checks the play recorded in WORK/out/CASE.json (see CASES)

Exits 1 with every mismatch listed.
"""

import hashlib
import json
import os
import sys

HOSTS = ['host1', 'host2', 'host3', 'host4']
AGENT = '@tavrin/agent'
FRESH_MANIFEST = b'{"name":"kestrine-root","private":true,"trustedDependencies":["@tavrin/agent"]}'
# What a play that must change nothing leaves byte for byte (None: absent).
ROOT_FILES = ['package.json', 'bun.lock', 'node_modules/@tavrin/agent/package.json', 'backups/tavrin-agent.json']
RECAP_KEYS = ['ok', 'changed', 'unreachable', 'failures', 'skipped', 'rescued', 'ignored']
PACKAGE_TASK = 'Agent at the wanted state'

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


def on_disk(work, host):
    """(declared, installed) of the agent, read from the host's files."""
    manifest = json.loads(read(os.path.join(root(work, host), 'package.json')))
    unpacked = read(os.path.join(root(work, host), 'node_modules', AGENT, 'package.json'))
    return (manifest.get('dependencies', {}).get(AGENT),
            None if unpacked is None else json.loads(unpacked)['version'])


def expect_disk(work, want):
    """want: host -> (declared, installed)."""
    for host, versions in want.items():
        expect('%s on disk' % host, on_disk(work, host), versions)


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


def every(value):
    return {host: value for host in HOSTS}


# The package plays, every host alike: the package before and after as
# (declared, installed), changed, the rollback target after, whether the
# play ran with --diff, and for a real run the check-mode run that predicted it.
NEW = (None, None)
V1 = ('1.0.0', '1.0.0')
V2 = ('2.0.0', '2.0.0')
PACKAGE_PLAYS = {
    'a-check': dict(before=NEW, after=V1, changed=True, target=None, diff=True, check=True),
    'a-present': dict(before=NEW, after=V1, changed=True, target=None, diff=True, predicted_by='a-check'),
    'b-again': dict(before=V1, after=V1, changed=False, target=None),
    'c-latest-check': dict(before=V1, after=V2, changed=True, target=None, diff=True, check=True),
    'c-latest': dict(before=V1, after=V2, changed=True, target='1.0.0', diff=True, predicted_by='c-latest-check'),
    'c-rolled-back-check': dict(before=V2, after=V1, changed=True, target='1.0.0', diff=True, check=True),
    'c-rolled-back': dict(before=V2, after=V1, changed=True, target='1.0.0', diff=True,
                          predicted_by='c-rolled-back-check', message='Rolled back ' + AGENT),
    'c-rolled-back-again': dict(before=V1, after=V1, changed=False, target='1.0.0', diff=True),
    # After the rolling updates every host runs 2.0.0, put there by an install.
    'g-present': dict(before=V2, after=V1, changed=True, target='2.0.0'),
    'g-again': dict(before=V1, after=V1, changed=False, target='2.0.0'),
}


def package_play(work, case):
    c = PACKAGE_PLAYS[case]
    play = Play(work, case)
    play.expect_recap(every((1, 1 if c['changed'] else 0, 0, 0, 0)))
    for host in HOSTS:
        r = play.result(PACKAGE_TASK, host)
        expect('%s ended' % host, r.get('_status'), 'ok')
        expect('%s changed' % host, r.get('changed'), c['changed'])
        expect('%s predicted' % host, r.get('predicted'), c.get('check', False))
        expect('%s before' % host, r.get('before'), state(c['before']))
        expect('%s after' % host, r.get('after'), state(c['after']))
        expect('%s version' % host, r.get('version'), c['after'][1])
        expect('%s rollback_target' % host, r.get('rollback_target'), c['target'])
        expect('%s error_kind' % host, r.get('error_kind'), None)
        if not c['changed']:
            expect('%s message' % host, r.get('message'), None)
        elif 'message' in c:
            expect('%s message' % host, r.get('message'), c['message'])
        if c.get('diff'):
            expect('%s diff' % host, r.get('diff'), {'before': shown(c['before']), 'after': shown(c['after'])})
        if 'predicted_by' in c:
            guess = Play(work, c['predicted_by']).result(PACKAGE_TASK, host)
            for key in ('changed', 'after', 'version'):
                expect('%s %s: check mode against the run' % (host, key), guess.get(key), r.get(key))
    if c.get('check'):
        expect_untouched(work)
    expect_disk(work, every(c['before'] if c.get('check') else c['after']))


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


def f_rolling(work):
    """host4 fails the gate: host3 and host4 go back to 1.0.0, host1 and host2 keep 2.0.0."""
    play = Play(work, 'f-rolling')
    play.expect_recap({
        # update, gate, judge; no rollback, no stop
        'host1': (3, 1, 0, 2, 0), 'host2': (3, 1, 0, 2, 0),
        # update, gate, judge, rollback, then the stop fails
        'host3': (4, 2, 1, 0, 0),
        # the same, its gate failed and ignored
        'host4': (4, 2, 1, 0, 1),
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


def f_rolling_mended(work):
    """host4 is healthy at 2.0.0 now: the second batch is updated, the first left alone."""
    play = Play(work, 'f-rolling-mended')
    play.expect_recap({'host1': (3, 0, 0, 2, 0), 'host2': (3, 0, 0, 2, 0),
                       'host3': (3, 1, 0, 2, 0), 'host4': (3, 1, 0, 2, 0)})
    for host in HOSTS:
        expect('%s healthy' % host, play.result(GATE, host).get('health', {}).get('healthy'), True)
    expect_disk(work, every(V2))


def f_rolling_again(work):
    Play(work, 'f-rolling-again').expect_recap(every((3, 0, 0, 2, 0)))
    expect_disk(work, every(V2))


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
