# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import pytest

from ansible_collections.kestrine.core.plugins.modules import info

HEALTH = {'healthy': False, 'services': [
    {'name': 'agent', 'pid': 4242, 'reason': None, 'status': 'active/running'},
    {'name': 'broken', 'pid': 0, 'reason': 'systemctl exited with status 1: x', 'status': 'unknown'}]}

# In directory-listing order, which promises none.
LISTED = [
    {'installed': True, 'name': '@tavrin/broken', 'service': 'broken', 'version': 'unknown'},
    {'installed': True, 'name': '@tavrin/agent', 'service': 'agent', 'version': '1.4.2'},
]


def target(name, declared, installed, version):
    return {'result': {'declared': declared, 'installed': installed, 'packageName': name, 'version': version}}


def verified(name, intact):
    return {'result': {'added': [], 'changed_files': 0 if intact else 1, 'checksum': None, 'distExists': True,
                       'intact': intact, 'message': 'Package verified successfully', 'missing': [],
                       'modified': [] if intact else ['dist/index.js'], 'packageName': name, 'success': True,
                       'version': '1.4.2'}}


FINDINGS = [{'description': 'https://x/1', 'packageName': 'left-pad', 'severity': 'high',
             'vulnerability': 'Prototype Pollution'}]

ANSWERS = {
    'list': {'result': LISTED},
    'health': {'result': HEALTH},
    'audit': {'result': FINDINGS},
    'rollbackTarget @tavrin/agent': target('@tavrin/agent', '^1.4.2', '1.4.2', '1.0.0'),
    'rollbackTarget @tavrin/broken': target('@tavrin/broken', None, None, None),
    'verify @tavrin/agent': verified('@tavrin/agent', True),
    'verify @tavrin/broken': verified('@tavrin/broken', False),
}

PACKAGES = [
    {'name': '@tavrin/agent', 'installed': '1.4.2', 'declared': '^1.4.2', 'rollback_target': '1.0.0', 'service': 'agent'},
    {'name': '@tavrin/broken', 'installed': None, 'declared': None, 'rollback_target': None, 'service': 'broken'},
]


@pytest.mark.parametrize('args,first_round,second_round', [
    ({}, ['list', 'health'], [('rollbackTarget', '@tavrin/agent'), ('rollbackTarget', '@tavrin/broken')]),
    ({'verify': True, 'audit': True}, ['list', 'health', 'audit'],
     [('rollbackTarget', '@tavrin/agent'), ('verify', '@tavrin/agent'),
      ('rollbackTarget', '@tavrin/broken'), ('verify', '@tavrin/broken')]),
], ids=['plain', 'verify-and-audit'])
@pytest.mark.parametrize('check', [False, True], ids=['real', 'check'])
def test_reports_in_two_pipelined_rounds(fake, run_module, args, first_round, second_round, check):
    fake.script(ANSWERS)
    result = run_module(info, dict(args, executable=fake.executable), check=check)
    assert not result.get('failed'), result
    assert result['changed'] is False
    assert result['packages'] == PACKAGES
    assert result['health'] == HEALTH

    calls = fake.calls()
    chunks = fake.chunks()
    split = len(first_round)
    assert [call[0] for call in calls[:split]] == first_round
    assert [(method, params['packageName']) for method, params in calls[split:]] == second_round
    assert len(set(chunks[:split])) == 1 and len(set(chunks[split:])) == 1

    if args.get('verify'):
        assert [v['packageName'] for v in result['verify']] == ['@tavrin/agent', '@tavrin/broken']
        assert [v['intact'] for v in result['verify']] == [True, False]
    else:
        assert 'verify' not in result
    if args.get('audit'):
        assert result['audit'] == FINDINGS
    else:
        assert 'audit' not in result


def test_nothing_installed_asks_no_second_round(fake, run_module):
    fake.script(dict(ANSWERS, list={'result': []}))
    result = run_module(info, dict(verify=True, executable=fake.executable))
    assert result['packages'] == [] and result['verify'] == []
    assert fake.methods() == ['list', 'health']


@pytest.mark.parametrize('answers,expected_msg,gathered', [
    ({'audit': {'error': {'code': -32000, 'message': 'Security audit could not run',
                          'data': 'bun audit exited with status 1: error: POST x - 500'}}},
     'Security audit could not run: bun audit exited with status 1: error: POST x - 500', True),
    ({'health': {'error': {'code': -32603, 'message': 'boom'}}}, 'health: error -32603: boom', False),
    ({'rollbackTarget @tavrin/agent': {'error': {'code': -32601, 'message': 'Method not found: rollbackTarget'}}},
     'older than the collection needs', False),
], ids=['audit-could-not-run', 'health-error', 'service-too-old'])
def test_error_answers_fail(fake, run_module, answers, expected_msg, gathered):
    fake.script(dict(ANSWERS, **answers))
    result = run_module(info, dict(audit=True, executable=fake.executable))
    assert result['failed'] is True
    assert expected_msg in result['msg']
    # An audit that could not run still leaves what runs on the host in the result.
    assert ('packages' in result) == gathered


def test_audit_that_could_not_run_still_reads_the_packages(fake, run_module):
    fake.script(dict(ANSWERS, audit={'error': {'code': -32000, 'message': 'Security audit could not run'}}))
    result = run_module(info, dict(audit=True, verify=True, executable=fake.executable))
    assert fake.methods()[:3] == ['list', 'health', 'audit']
    assert 'rollbackTarget' in fake.methods() and 'verify' in fake.methods()
    assert result['packages'] and result['verify']
