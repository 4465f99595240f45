# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import pytest

from ansible_collections.kestrine.core.plugins.module_utils import kestrine_session
from ansible_collections.kestrine.core.plugins.modules import package

NAME = '@tavrin/agent'


def target(declared, installed, version, declared_after=None, name=NAME):
    return {'result': {'declared': declared, 'declared_after': declared_after or version, 'installed': installed,
                       'packageName': name, 'version': version}}


def outdated(latest, installed=None, declared=None, wanted=None, error=None, error_kind=None):
    return {'result': [{'declared': declared, 'error': error, 'error_kind': error_kind, 'installed': installed,
                        'latest': latest, 'outdated': latest is not None and installed != latest,
                        'packageName': NAME, 'wanted': wanted}]}


def installed(version, previous, changed=True, success=True, message=None, error_kind=None, name=NAME):
    return {'result': {'changed': changed, 'error_kind': error_kind, 'installed_version': version,
                       'message': message or 'Installed %s@%s' % (name, version), 'packageName': name,
                       'previous_version': previous, 'success': success, 'version': version}}


def removed(previous, changed=True, success=True, message=None, error_kind=None, name=NAME):
    return {'result': {'changed': changed, 'error_kind': error_kind, 'installed_version': None,
                       'message': message or 'Removed %s' % name, 'packageName': name,
                       'previous_version': previous, 'success': success}}


def rolled_back(version, previous):
    return {'result': {'changed': True, 'current_version': version, 'error_kind': None, 'installed_version': version,
                       'message': 'Rolled back %s' % NAME, 'packageName': NAME, 'previous_version': previous,
                       'success': True}}


def state(declared, installed_version):
    return {'declared': declared, 'installed': installed_version}


# id, module args, answers, requests expected (method, params), what the result must hold.
REAL_RUNS = [
    ('present-unchanged', {}, {'rollbackTarget': target('^1.4.2', '1.4.2', '1.0.0')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, before=state('^1.4.2', '1.4.2'), after=state('^1.4.2', '1.4.2'), rollback_target='1.0.0',
          version='1.4.2', message=None, error_kind=None)),
    ('present-missing-installs-latest', {},
     {'rollbackTarget': [target(None, None, None), target('^2.0.0', '2.0.0', None)],
      'install': installed('2.0.0', None)},
     [('rollbackTarget', {'packageName': NAME}), ('install', {'packageName': NAME}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state(None, None), after=state('^2.0.0', '2.0.0'), version='2.0.0',
          message='Installed %s@2.0.0' % NAME, rollback_target=None)),
    # Declared but gone from disk: installed again as declared, the declaration left as it is.
    ('present-declared-but-not-on-disk', {},
     {'rollbackTarget': [target('1.1.0', None, '1.0.0'), target('1.1.0', '1.1.0', '1.0.0')],
      'install': installed('1.1.0', None)},
     [('rollbackTarget', {'packageName': NAME}), ('install', {'packageName': NAME, 'version': '1.1.0'}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('1.1.0', '1.1.0'), rollback_target='1.0.0', version='1.1.0')),
    ('present-declared-range-but-not-on-disk', {'lock_timeout': 3},
     {'rollbackTarget': [target('^1.1.0', None, None), target('^1.1.0', '1.2.0', None)],
      'install': installed('1.2.0', None)},
     [('rollbackTarget', {'packageName': NAME}),
      ('install', {'packageName': NAME, 'version': '^1.1.0', 'lockTimeout': 3.0}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('^1.1.0', '1.2.0'))),
    ('present-version-unchanged', {'version': '2.0.0'}, {'rollbackTarget': target('2.0.0', '2.0.0', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, version='2.0.0')),
    ('present-version-moves', {'version': '2.0.0', 'lock_timeout': 2.5},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', None), target('2.0.0', '2.0.0', '1.4.2')],
      'install': installed('2.0.0', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME}),
      ('install', {'packageName': NAME, 'version': '2.0.0', 'lockTimeout': 2.5}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state('^1.4.2', '1.4.2'), after=state('2.0.0', '2.0.0'), rollback_target='1.4.2',
          version='2.0.0')),
    # On disk at the version, but the root declares another: the next sync would move it.
    ('present-version-declared-otherwise', {'version': '2.0.0'},
     {'rollbackTarget': [target('3.0.0', '2.0.0', None), target('2.0.0', '2.0.0', None)],
      'install': installed('2.0.0', '3.0.0')},
     [('rollbackTarget', {'packageName': NAME}), ('install', {'packageName': NAME, 'version': '2.0.0'}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('2.0.0', '2.0.0'))),
    # On disk as another package's dependency but not declared: the install declares it.
    ('present-version-undeclared', {'version': '2.0.0'},
     {'rollbackTarget': [target(None, '2.0.0', None), target('2.0.0', '2.0.0', None)],
      'install': installed('2.0.0', '2.0.0')},
     [('rollbackTarget', {'packageName': NAME}), ('install', {'packageName': NAME, 'version': '2.0.0'}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('2.0.0', '2.0.0'))),
    ('latest-unchanged', {'state': 'latest'},
     {'rollbackTarget': target('2.1.0', '2.1.0', '2.0.0'), 'outdated': outdated('2.1.0', '2.1.0', '2.1.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=False, version='2.1.0', rollback_target='2.0.0')),
    # An install of the exact latest, never update: only install records the version it replaced.
    ('latest-installs-exact', {'state': 'latest', 'lock_timeout': 0},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', None), target('2.1.0', '2.1.0', '1.4.2')],
      'outdated': outdated('2.1.0', '1.4.2', '^1.4.2'), 'install': installed('2.1.0', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME}),
      ('install', {'packageName': NAME, 'version': '2.1.0', 'lockTimeout': 0.0}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('2.1.0', '2.1.0'), rollback_target='1.4.2', version='2.1.0')),
    ('rolled-back-unchanged', {'state': 'rolled_back'}, {'rollbackTarget': target('^1.4.2', '1.4.2', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, version='1.4.2', rollback_target='1.4.2')),
    ('rolled-back-moves', {'state': 'rolled_back'},
     {'rollbackTarget': [target('2.1.0', '2.1.0', '1.4.2'), target('^1.4.2', '1.4.2', '1.4.2')],
      'rollback': rolled_back('1.4.2', '2.1.0')},
     [('rollbackTarget', {'packageName': NAME}), ('rollback', {'packageName': NAME}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state('2.1.0', '2.1.0'), after=state('^1.4.2', '1.4.2'), version='1.4.2',
          message='Rolled back %s' % NAME)),
    ('absent-removes', {'state': 'absent', 'lock_timeout': 5},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', '1.0.0'), target(None, None, '1.4.2')],
      'remove': removed('1.4.2')},
     [('rollbackTarget', {'packageName': NAME}), ('remove', {'packageName': NAME, 'lockTimeout': 5.0}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state('^1.4.2', '1.4.2'), after=state(None, None), version=None,
          rollback_target='1.4.2', message='Removed %s' % NAME, service='agent')),
    # Declared, its files already gone: the declaration goes.
    ('absent-declared-only', {'state': 'absent'},
     {'rollbackTarget': [target('1.4.2', None, None), target(None, None, '1.4.2')], 'remove': removed('1.4.2')},
     ['rollbackTarget', 'remove', 'rollbackTarget'],
     dict(changed=True, after=state(None, None))),
    ('absent-unchanged', {'state': 'absent'}, {'rollbackTarget': target(None, None, '1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, before=state(None, None), after=state(None, None), message=None, rollback_target='1.4.2')),
    # On disk for another package that needs it: not the root's to remove.
    ('absent-dependency-of-another', {'state': 'absent'}, {'rollbackTarget': target(None, '1.4.2', None)},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, after=state(None, '1.4.2'))),
    # A removal keeps the version it removed: rolled_back puts it back.
    ('rolled-back-after-removal', {'state': 'rolled_back'},
     {'rollbackTarget': [target(None, None, '1.4.2'), target('^1.4.2', '1.4.2', '1.4.2')],
      'rollback': rolled_back('1.4.2', None)},
     [('rollbackTarget', {'packageName': NAME}), ('rollback', {'packageName': NAME}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state(None, None), after=state('^1.4.2', '1.4.2'), version='1.4.2')),
]


@pytest.mark.parametrize('args,answers,requests,expected', [c[1:] for c in REAL_RUNS], ids=[c[0] for c in REAL_RUNS])
def test_real_run_reads_then_changes_only_when_needed(fake, run_module, args, answers, requests, expected):
    fake.script(answers)
    result = run_module(package, dict(args, name=NAME, executable=fake.executable))
    assert not result.get('failed'), result
    assert (fake.calls() if isinstance(requests[0], tuple) else fake.methods()) == requests
    assert result['predicted'] is False
    for key, value in expected.items():
        assert result[key] == value, key
    # One name: the same in results, which lists it alone.
    assert [r['name'] for r in result['results']] == [NAME]
    for key in ('changed', 'before', 'after', 'rollback_target', 'version', 'message', 'service'):
        assert result['results'][0][key] == result[key], key


def test_change_and_reread_are_pipelined(fake, run_module):
    fake.script({'rollbackTarget': [target(None, None, None), target('2.0.0', '2.0.0', None)],
                 'install': installed('2.0.0', None)})
    run_module(package, dict(name=NAME, version='2.0.0', executable=fake.executable))
    chunks = fake.chunks()
    assert fake.methods() == ['rollbackTarget', 'install', 'rollbackTarget']
    assert chunks[1] == chunks[2]


# id, module args, answers, requests expected, what the result must hold.
FAILURES = [
    ('install-fails', {'version': '9.9.9'},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', None), target('^1.4.2', '1.4.2', None)],
      'install': installed('1.4.2', '1.4.2', changed=False, success=False, error_kind='not_found',
                           message='bun add failed: error: No version matching "9.9.9"\n')},
     ['rollbackTarget', 'install', 'rollbackTarget'],
     dict(msg='bun add failed: error: No version matching "9.9.9"\n', error_kind='not_found', changed=False,
          before=state('^1.4.2', '1.4.2'), after=state('^1.4.2', '1.4.2'))),
    # A failure that still moved something says so, and after shows what it moved.
    ('failure-that-changed', {'version': '2.0.0'},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', None), target('^1.4.2', None, None)],
      'install': installed(None, '1.4.2', changed=True, success=False, error_kind='restore_failed',
                           message='bun add failed: x; the install root could not be restored: y')},
     ['rollbackTarget', 'install', 'rollbackTarget'],
     dict(error_kind='restore_failed', changed=True, after=state('^1.4.2', None), version=None)),
    ('locked', {'version': '2.0.0', 'lock_timeout': 1},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None),
      'install': installed('1.4.2', '1.4.2', changed=False, success=False, error_kind='locked',
                           message='Failed to run bun add: timed out waiting for another package-manager run')},
     ['rollbackTarget', 'install', 'rollbackTarget'],
     dict(error_kind='locked', changed=False)),
    ('latest-registry-down', {'state': 'latest'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None),
      'outdated': outdated(None, '1.4.2', error='registry unreachable', error_kind='network')},
     ['rollbackTarget', 'outdated'],
     dict(msg='registry unreachable\nhint: ' + package.HINT_REGISTRY, error_kind='network', changed=False)),
    ('latest-without-latest', {'state': 'latest'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None), 'outdated': outdated(None, '1.4.2')},
     ['rollbackTarget', 'outdated'],
     dict(error_kind='failed')),
    ('rollback-never-installed', {'state': 'rolled_back'}, {'rollbackTarget': target(None, None, None)},
     ['rollbackTarget'],
     dict(msg='Package not installed', error_kind='not_found', changed=False)),
    ('rollback-no-record', {'state': 'rolled_back'}, {'rollbackTarget': target('^1.4.2', '1.4.2', None)},
     ['rollbackTarget'],
     dict(msg='No backup found\nhint: ' + package.HINT_NO_BACKUP, error_kind='no_backup')),
    ('remove-fails', {'state': 'absent'},
     {'rollbackTarget': [target('^1.4.2', '1.4.2', None), target('^1.4.2', '1.4.2', None)],
      'remove': removed('1.4.2', changed=False, success=False, error_kind='locked',
                        message='Failed to run bun remove: gave up waiting for another package-manager run after 1 s')},
     ['rollbackTarget', 'remove', 'rollbackTarget'],
     dict(error_kind='locked', changed=False, after=state('^1.4.2', '1.4.2'), message=None,
          msg='Failed to run bun remove: gave up waiting for another package-manager run after 1 s')),
    ('service-too-old', {}, {}, ['rollbackTarget'],
     dict(error_kind='failed', before=None)),
    ('service-dies-during-change', {'version': '2.0.0'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None), 'die_on': 'install'},
     ['rollbackTarget', 'install'],
     dict(error_kind='failed', stderr='Worker error: died')),
]


@pytest.mark.parametrize('args,answers,methods,expected', [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failures_carry_error_kind(fake, run_module, args, answers, methods, expected):
    answers = dict(answers)
    options = {'die_on': answers.pop('die_on')} if 'die_on' in answers else {}
    fake.script(answers, **options)
    result = run_module(package, dict(args, name=NAME, executable=fake.executable))
    assert result['failed'] is True
    assert fake.methods() == methods
    for key, value in expected.items():
        assert result[key] == value, key


def test_service_too_old_says_so(fake, run_module):
    result = run_module(package, dict(name=NAME, executable=fake.executable))
    assert 'Method not found: rollbackTarget' in result['msg']
    assert 'older than the collection needs' in result['msg']


# id, module args, answers, requests expected, prediction.
CHECK_RUNS = [
    ('present-missing', {}, {'rollbackTarget': target(None, None, None), 'outdated': outdated('2.1.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=True, after=state('^2.1.0', '2.1.0'), version='2.1.0')),
    ('present-unchanged', {}, {'rollbackTarget': target('^1.4.2', '1.4.2', None)},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, after=state('^1.4.2', '1.4.2'), version='1.4.2')),
    ('present-version', {'version': '2.0.0'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', '1.0.0'), 'outdated': outdated('2.1.0', wanted='2.0.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME, 'version': '2.0.0'})],
     dict(changed=True, after=state('2.0.0', '2.0.0'), version='2.0.0', rollback_target='1.0.0')),
    ('present-version-unchanged', {'version': '1.4.2'}, {'rollbackTarget': target('^1.4.2', '1.4.2', None)},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False)),
    ('latest', {'state': 'latest'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None), 'outdated': outdated('2.1.0', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=True, after=state('2.1.0', '2.1.0'), version='2.1.0')),
    ('latest-unchanged', {'state': 'latest'},
     {'rollbackTarget': target('^2.1.0', '2.1.0', None), 'outdated': outdated('2.1.0', '2.1.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=False, version='2.1.0')),
    ('rolled-back', {'state': 'rolled_back'}, {'rollbackTarget': target('2.1.0', '2.1.0', '1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('1.4.2', '1.4.2'), version='1.4.2', rollback_target='1.4.2')),
    # From the kept lockfile the rollback puts back the range declared before.
    ('rolled-back-to-the-kept-range', {'state': 'rolled_back'},
     {'rollbackTarget': target('2.1.0', '2.1.0', '1.4.2', declared_after='^1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('^1.4.2', '1.4.2'), version='1.4.2')),
    ('absent', {'state': 'absent'}, {'rollbackTarget': target('^1.4.2', '1.4.2', '1.0.0')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, before=state('^1.4.2', '1.4.2'), after=state(None, None), version=None,
          rollback_target='1.0.0')),
    ('absent-unchanged', {'state': 'absent'}, {'rollbackTarget': target(None, None, None)},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=False, after=state(None, None))),
    # A repair installs what is declared: an exact version needs no registry.
    ('present-repairs-exact', {}, {'rollbackTarget': target('1.1.0', None, None)},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('1.1.0', '1.1.0'), version='1.1.0')),
    # A range: bun takes the newest version it allows, the latest when it is one.
    ('present-repairs-range-to-latest', {}, {'rollbackTarget': target('^1.1.0', None, None), 'outdated': outdated('1.3.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=True, after=state('^1.1.0', '1.3.0'), version='1.3.0')),
    ('present-repairs-range-below-latest', {},
     {'rollbackTarget': target('~1.1.0', None, None), 'outdated': outdated('1.2.0')},
     [('rollbackTarget', {'packageName': NAME}), ('outdated', {'packageName': NAME})],
     dict(changed=True, after=state('~1.1.0', '1.1.0'))),
    ('rolled-back-after-removal', {'state': 'rolled_back'},
     {'rollbackTarget': target(None, None, '1.4.2', declared_after='^1.4.2')},
     [('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('^1.4.2', '1.4.2'), version='1.4.2')),
]


@pytest.mark.parametrize('args,answers,requests,expected', [c[1:] for c in CHECK_RUNS], ids=[c[0] for c in CHECK_RUNS])
def test_check_mode_predicts_without_changing(fake, run_module, args, answers, requests, expected):
    fake.script(answers)
    result = run_module(package, dict(args, name=NAME, executable=fake.executable), check=True)
    assert not result.get('failed'), result
    assert fake.calls() == requests
    assert result['predicted'] is True
    assert result['message'] is None
    for key, value in expected.items():
        assert result[key] == value, key


@pytest.mark.parametrize('args,row,expected', [
    ({'version': '9.9.9'},
     outdated('2.1.0', wanted=None, error='No version 9.9.9 of %s in the registry' % NAME, error_kind='not_found'),
     dict(msg='No version 9.9.9 of %s in the registry' % NAME, error_kind='not_found')),
    ({'version': '9.9.9'}, outdated('2.1.0', wanted=None), dict(error_kind='not_found')),
    ({}, outdated(None, error='GET %s - 404' % NAME, error_kind='not_found'),
     dict(msg='GET %s - 404' % NAME, error_kind='not_found')),
    ({'state': 'latest'}, outdated(None, error='connection refused', error_kind='network'),
     dict(msg='connection refused\nhint: ' + package.HINT_REGISTRY, error_kind='network')),
], ids=['version-missing', 'version-missing-unexplained', 'package-missing', 'registry-down'])
def test_check_mode_fails_as_the_change_would(fake, run_module, args, row, expected):
    fake.script({'rollbackTarget': target(None, None, None), 'outdated': row})
    result = run_module(package, dict(args, name=NAME, executable=fake.executable), check=True)
    assert result['failed'] is True
    assert 'install' not in fake.methods()
    for key, value in expected.items():
        assert result[key] == value, key


@pytest.mark.parametrize('check', [False, True], ids=['real', 'check'])
def test_diff_shows_declared_and_installed(fake, run_module, check):
    fake.script({'rollbackTarget': [target(None, None, None), target('2.0.0', '2.0.0', None)],
                 'outdated': outdated('2.1.0', wanted='2.0.0'), 'install': installed('2.0.0', None)})
    result = run_module(package, dict(name=NAME, version='2.0.0', executable=fake.executable), check=check, diff=True)
    assert result['diff'] == {'before_header': NAME, 'after_header': NAME,
                              'before': 'declared: (none)\ninstalled: (none)\n',
                              'after': 'declared: 2.0.0\ninstalled: 2.0.0\n'}


@pytest.mark.parametrize('version', ['1.2.3', '0.0.0', '1.0.0-beta.1', '1.0.0-rc.1', '10.20.30-alpha-2'])
def test_exact_versions_are_installed(fake, run_module, version):
    fake.script({'rollbackTarget': target(None, None, None), 'install': installed(version, None)})
    result = run_module(package, dict(name=NAME, version=version, executable=fake.executable))
    assert not result.get('failed'), result
    assert ('install', {'packageName': NAME, 'version': version}) in fake.calls()


@pytest.mark.parametrize('args', [
    {'version': '^1.2.0'}, {'version': '~1.2.0'}, {'version': '1.x'}, {'version': '1.2'}, {'version': 'v1.2.3'},
    {'version': 'latest'}, {'version': '>=1.0.0'}, {'version': '1.2.3 || 2.0.0'}, {'version': '01.2.3'},
    {'version': '1.2.3-'}, {'version': ''}, {'version': '1.2.3\n'}, {'version': 'file:/tmp/agent'},
    # The registry names versions without build metadata: this one would never read as installed.
    {'version': '1.0.0+build.5'},
    {'version': '1.2.3', 'state': 'latest'}, {'version': '1.2.3', 'state': 'rolled_back'},
    {'version': '1.2.3', 'state': 'absent'},
    # A number of seconds the service can read: JSON has no NaN or Infinity.
    {'lock_timeout': -1}, {'lock_timeout': 'nan'}, {'lock_timeout': 'inf'}, {'lock_timeout': '-inf'},
    {'lock_timeout': float('nan')},
])
def test_refused_options_start_no_service(fake, run_module, args):
    result = run_module(package, dict(args, name=NAME, executable=fake.executable))
    assert result['failed'] is True
    assert result['error_kind'] == 'invalid'
    assert fake.received() == []


def test_missing_executable_fails_clearly(run_module, tmp_path):
    result = run_module(package, dict(name=NAME, executable=str(tmp_path / 'kestrine-core')))
    assert result['failed'] is True
    assert result['error_kind'] == 'failed'
    assert str(tmp_path / 'kestrine-core') in result['msg']


def test_no_service_installed_fails_clearly(run_module, tmp_path, monkeypatch):
    monkeypatch.setenv('PATH', str(tmp_path))
    monkeypatch.setattr(kestrine_session, 'FALLBACK_EXECUTABLE', str(tmp_path / 'usr-bin-kestrine-core'))
    result = run_module(package, dict(name=NAME))
    assert result['failed'] is True
    assert 'install the kestrine-core package' in result['msg']


WEB, CRON = '@tavrin/web', '@tavrin/cron'


def each(answer_of, names):
    """Answers keyed by method and package for several packages."""
    return dict(('%s %s' % (method, name), answer) for name in names for method, answer in answer_of(name).items())


def fresh_then_installed(name, version='1.0.0'):
    return {'rollbackTarget': [target(None, None, None, name=name), target('^' + version, version, None, name=name)],
            'install': installed(version, None, name=name)}


def already_there(name, version='1.0.0'):
    return {'rollbackTarget': target('^' + version, version, None, name=name)}


def listed(*names):
    return {'result': [{'installed': True, 'name': n, 'service': n.split('/')[1], 'version': '1.0.0'} for n in names]}


# id, module args, answers, the (method, package) of every request, each result's (name, changed), what the
# task's result must hold.
LISTS = [
    # A list stays a list: each name read and changed in the order given, by one service.
    ('each-in-order', {'name': [WEB, NAME, CRON]},
     dict(each(fresh_then_installed, [WEB, CRON]), **each(already_there, [NAME])),
     [('rollbackTarget', WEB), ('install', WEB), ('rollbackTarget', WEB), ('rollbackTarget', NAME),
      ('rollbackTarget', CRON), ('install', CRON), ('rollbackTarget', CRON)],
     [(WEB, True), (NAME, False), (CRON, True)],
     dict(changed=True)),
    ('none-changed', {'name': [WEB, NAME]}, each(already_there, [WEB, NAME]),
     [('rollbackTarget', WEB), ('rollbackTarget', NAME)],
     [(WEB, False), (NAME, False)],
     dict(changed=False)),
    # A name given twice is one package.
    ('repeated-name', {'name': [NAME, WEB, NAME]}, each(already_there, [WEB, NAME]),
     [('rollbackTarget', NAME), ('rollbackTarget', WEB)],
     [(NAME, False), (WEB, False)],
     dict(changed=False)),
    ('absent-each', {'name': [WEB, NAME], 'state': 'absent'},
     {'rollbackTarget %s' % WEB: [target('1.0.0', '1.0.0', None, name=WEB), target(None, None, '1.0.0', name=WEB)],
      'remove %s' % WEB: removed('1.0.0', name=WEB),
      'rollbackTarget %s' % NAME: target(None, None, None)},
     [('rollbackTarget', WEB), ('remove', WEB), ('rollbackTarget', WEB), ('rollbackTarget', NAME)],
     [(WEB, True), (NAME, False)],
     dict(changed=True)),
    # "*": the scope's packages the root declares, by name; a package only another one needs is left to it.
    ('every-installed-latest', {'name': '*', 'state': 'latest'},
     {'list': listed(WEB, '@tavrin/needed', NAME),
      'rollbackTarget %s' % WEB: target('^1.0.0', '1.0.0', None, name=WEB),
      'rollbackTarget @tavrin/needed': target(None, '3.0.0', None, name='@tavrin/needed'),
      'rollbackTarget %s' % NAME: [target('^1.0.0', '1.0.0', None), target('^1.0.0', '1.0.0', None),
                                   target('2.0.0', '2.0.0', '1.0.0')],
      'outdated %s' % WEB: {'result': [dict(outdated('1.0.0')['result'][0], packageName=WEB)]},
      'outdated %s' % NAME: outdated('2.0.0', '1.0.0', '^1.0.0'),
      'install': installed('2.0.0', '1.0.0')},
     [('list', None), ('rollbackTarget', NAME), ('rollbackTarget', '@tavrin/needed'), ('rollbackTarget', WEB),
      ('rollbackTarget', NAME), ('outdated', NAME), ('install', NAME), ('rollbackTarget', NAME),
      ('rollbackTarget', WEB), ('outdated', WEB)],
     [(NAME, True), (WEB, False)],
     dict(changed=True)),
    ('every-installed-of-none', {'name': '*', 'state': 'latest'}, {'list': {'result': []}},
     [('list', None)], [], dict(changed=False)),
]


@pytest.mark.parametrize('args,answers,requests,outcomes,expected', [c[1:] for c in LISTS], ids=[c[0] for c in LISTS])
def test_names_are_worked_through_in_one_session(fake, run_module, args, answers, requests, outcomes, expected):
    fake.script(answers)
    result = run_module(package, dict(args, executable=fake.executable))
    assert not result.get('failed'), result
    assert [(m, (p or {}).get('packageName')) for m, p in fake.calls()] == requests
    assert [(r['name'], r['changed']) for r in result['results']] == outcomes
    assert all(r['failed'] is False and r['service'] == r['name'].split('/')[1] for r in result['results'])
    # Several names: the results are the answer, not one package's fields.
    assert 'before' not in result and 'message' not in result
    for key, value in expected.items():
        assert result[key] == value, key


def test_a_failure_ends_the_list_and_names_what_was_not_reached(fake, run_module):
    fake.script(dict(each(fresh_then_installed, [WEB]), **{
        'rollbackTarget %s' % NAME: [target(None, None, None), target(None, None, None)],
        'install %s' % NAME: installed(None, None, changed=False, success=False, error_kind='not_found',
                                       message='bun add failed: error: GET x/@tavrin%2fagent - 404\n')}))
    result = run_module(package, dict(name=[WEB, NAME, CRON], executable=fake.executable))
    assert result['failed'] is True
    assert [(r['name'], r['changed'], r['failed'], r['error_kind']) for r in result['results']] == [
        (WEB, True, False, None), (NAME, False, True, 'not_found')]
    assert CRON not in [p['packageName'] for _m, p in fake.calls()]
    # The first change stays done: the task says it changed something.
    assert result['changed'] is True and result['error_kind'] == 'not_found'
    assert result['msg'] == '%s: bun add failed: error: GET x/@tavrin%%2fagent - 404\nnot reached: %s' % (NAME, CRON)


@pytest.mark.parametrize('check', [False, True], ids=['real', 'check'])
def test_diff_of_several_names_is_one_per_package(fake, run_module, check):
    fake.script(dict(each(fresh_then_installed, [WEB]), **{
        'outdated %s' % WEB: {'result': [dict(outdated('1.0.0')['result'][0], packageName=WEB)]},
        'rollbackTarget %s' % NAME: [target('^1.0.0', '1.0.0', None), target(None, None, '1.0.0')],
        'remove %s' % NAME: removed('1.0.0')}))
    web = run_module(package, dict(name=[WEB], executable=fake.executable), check=check, diff=True)
    assert web['diff']['before_header'] == WEB
    result = run_module(package, dict(name=[NAME], state='absent', executable=fake.executable), check=check, diff=True)
    assert result['diff'] == {'before_header': NAME, 'after_header': NAME,
                              'before': 'declared: ^1.0.0\ninstalled: 1.0.0\n',
                              'after': 'declared: (none)\ninstalled: (none)\n'}
    fake.script(each(already_there, [WEB, NAME]))
    both = run_module(package, dict(name=[WEB, NAME], executable=fake.executable), check=check, diff=True)
    assert [(d['before_header'], d['after_header']) for d in both['diff']] == [(WEB, WEB), (NAME, NAME)]


# id, module args, what the refusal must say.
REFUSED_NAMES = [
    ('bare-name', {'name': 'web'}, "web (did you mean '@tavrin/web'?)"),
    ('other-scope', {'name': '@other/web'}, 'a name is outside the @tavrin scope: @other/web'),
    ('one-of-several', {'name': [NAME, 'left-pad', '@other/x']},
     "names are outside the @tavrin scope: left-pad (did you mean '@tavrin/left-pad'?), @other/x"),
    ('every-not-latest', {'name': '*'}, 'can only be given with state=latest'),
    ('every-absent', {'name': '*', 'state': 'absent'}, 'can only be given with state=latest'),
    ('every-among-names', {'name': ['*', NAME], 'state': 'latest'}, 'given alone'),
    ('empty-list', {'name': []}, 'at least one package'),
    ('empty-name', {'name': [NAME, '']}, 'empty name'),
    ('padded-name', {'name': [' %s' % NAME]}, "white space around it: ' %s'" % NAME),
    ('version-of-several', {'name': [NAME, WEB], 'version': '1.0.0'}, 'version can only be given with one name'),
]


@pytest.mark.parametrize('args,expected', [c[1:] for c in REFUSED_NAMES], ids=[c[0] for c in REFUSED_NAMES])
def test_names_are_refused_before_the_service_starts(fake, run_module, args, expected):
    result = run_module(package, dict(args, executable=fake.executable))
    assert result['failed'] is True and result['error_kind'] == 'invalid'
    assert expected in result['msg']
    assert fake.received() == []


@pytest.mark.parametrize('name', ['left-pad', '@other/tool'])
def test_other_scopes_when_asked_for(fake, run_module, name):
    fake.script({'rollbackTarget': [target(None, None, None, name=name), target('^1.0.0', '1.0.0', None, name=name)],
                 'install': installed('1.0.0', None, name=name)})
    result = run_module(package, dict(name=name, allow_other_scopes=True, executable=fake.executable))
    assert not result.get('failed'), result
    assert ('install', {'packageName': name}) in fake.calls()
    # No service belongs to a package the scope's listing never shows.
    assert result['service'] is None and result['results'][0]['service'] is None


MISSING_BUN = 'Failed to run bun add: No such file or directory (os error 2)'

# id, the failed change's message and kind, whether the host's root is writable to the task, the hints expected.
HINTS = [
    ('bun-not-on-path', MISSING_BUN, 'failed', True, [package.HINT_NO_BUN]),
    ('bun-not-on-path-for-remove', 'Failed to run bun remove: No such file or directory (os error 2)', 'failed', True,
     [package.HINT_NO_BUN]),
    ('registry-down', 'bun add failed: error: ConnectionRefused downloading package manifest x\n', 'network', True,
     [package.HINT_REGISTRY]),
    ('needs-recovery', 'The install root needs recovery: the journal cannot be read', 'restore_failed', True,
     [package.HINT_RECOVERY]),
    ('not-restored', 'bun add failed: x; the install root could not be restored: y', 'restore_failed', True,
     [package.HINT_LEFT]),
    ('not-root', 'bun add failed: EACCES: Permission denied\n', 'failed', False, [package.HINT_ROOT]),
    ('not-root-and-no-bun', MISSING_BUN, 'failed', False, [package.HINT_NO_BUN, package.HINT_ROOT]),
    ('no-remedy', 'bun add failed: error: postinstall script from "@tavrin/agent" exited with 3\n', 'failed', True, []),
]


@pytest.mark.parametrize('message,kind,writable,expected', [c[1:] for c in HINTS], ids=[c[0] for c in HINTS])
def test_failures_end_with_the_next_step(fake, run_module, monkeypatch, message, kind, writable, expected):
    monkeypatch.setattr(package, 'can_write_root', lambda: writable)
    fake.script({'rollbackTarget': target('^1.4.2', '1.4.2', None),
                 'install': installed('1.4.2', '1.4.2', changed=False, success=False, error_kind=kind, message=message)})
    result = run_module(package, dict(name=NAME, version='2.0.0', executable=fake.executable))
    assert result['failed'] is True
    assert result['msg'] == (message.rstrip('\n') + ''.join('\nhint: ' + h for h in expected) if expected else message)


@pytest.mark.parametrize('warned', [True, False], ids=['with-a-warning', 'failure-only'])
def test_a_failure_is_said_once(fake, run_module, warned):
    # The service logs the failure as it answers it; the task says it in msg alone.
    failure = 'bun add failed: Resolving dependencies\nerror: postinstall script from "@tavrin/agent" exited with 3\n'
    logged = failure.replace('\n', '\\n')
    warning = '2026-01-01T00:00:00.000000Z WARN kestrine_core: Restored the install root after a failed run\n'
    fake.script({'rollbackTarget': target('^1.4.2', '1.4.2', None),
                 'install': installed('1.4.2', '1.4.2', changed=False, success=False, error_kind='failed',
                                      message=failure)},
                stderr=(warning if warned else '') + '2026-01-01T00:00:00.000001Z ERROR kestrine_core: %s\n' % logged)
    result = run_module(package, dict(name=NAME, version='2.0.0', executable=fake.executable))
    assert result['msg'] == failure
    assert result['message'] is None and result['results'][0]['message'] is None
    if warned:
        assert 'Restored the install root' in result['stderr'] and 'postinstall' not in result['stderr']
    else:
        assert 'stderr' not in result
