# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import pytest

from ansible_collections.kestrine.core.plugins.module_utils import kestrine_session
from ansible_collections.kestrine.core.plugins.modules import package

NAME = '@tavrin/agent'


def target(declared, installed, version, declared_after=None):
    return {'result': {'declared': declared, 'declared_after': declared_after or version, 'installed': installed,
                       'packageName': NAME, 'version': version}}


def outdated(latest, installed=None, declared=None, wanted=None, error=None, error_kind=None):
    return {'result': [{'declared': declared, 'error': error, 'error_kind': error_kind, 'installed': installed,
                        'latest': latest, 'outdated': latest is not None and installed != latest,
                        'packageName': NAME, 'wanted': wanted}]}


def installed(version, previous, changed=True, success=True, message=None, error_kind=None):
    return {'result': {'changed': changed, 'error_kind': error_kind, 'installed_version': version,
                       'message': message or 'Installed %s@%s' % (NAME, version), 'packageName': NAME,
                       'previous_version': previous, 'success': success, 'version': version}}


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
    ('present-declared-but-not-on-disk', {},
     {'rollbackTarget': [target('1.4.2', None, None), target('^2.0.0', '2.0.0', '1.4.2')],
      'install': installed('2.0.0', None)},
     [('rollbackTarget', {'packageName': NAME}), ('install', {'packageName': NAME}),
      ('rollbackTarget', {'packageName': NAME})],
     dict(changed=True, after=state('^2.0.0', '2.0.0'), rollback_target='1.4.2')),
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
]


@pytest.mark.parametrize('args,answers,requests,expected', [c[1:] for c in REAL_RUNS], ids=[c[0] for c in REAL_RUNS])
def test_real_run_reads_then_changes_only_when_needed(fake, run_module, args, answers, requests, expected):
    fake.script(answers)
    result = run_module(package, dict(args, name=NAME, executable=fake.executable))
    assert not result.get('failed'), result
    assert fake.calls() == requests
    assert result['predicted'] is False
    for key, value in expected.items():
        assert result[key] == value, key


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
     dict(msg='registry unreachable', error_kind='network', changed=False)),
    ('latest-without-latest', {'state': 'latest'},
     {'rollbackTarget': target('^1.4.2', '1.4.2', None), 'outdated': outdated(None, '1.4.2')},
     ['rollbackTarget', 'outdated'],
     dict(error_kind='failed')),
    ('rollback-not-declared', {'state': 'rolled_back'}, {'rollbackTarget': target(None, '1.4.2', '1.0.0')},
     ['rollbackTarget'],
     dict(msg='Package not installed', error_kind='not_found', changed=False)),
    ('rollback-no-record', {'state': 'rolled_back'}, {'rollbackTarget': target('^1.4.2', '1.4.2', None)},
     ['rollbackTarget'],
     dict(msg='No backup found', error_kind='no_backup')),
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
     dict(msg='connection refused', error_kind='network')),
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
    assert result['diff'] == {'before': 'declared: (none)\ninstalled: (none)\n',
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
    {'lock_timeout': -1},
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
