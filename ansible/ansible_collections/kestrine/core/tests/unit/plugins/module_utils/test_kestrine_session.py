# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import os
import signal
import stat

import pytest

from ansible_collections.kestrine.core.plugins.module_utils import kestrine_session
from ansible_collections.kestrine.core.plugins.module_utils.kestrine_session import (
    ExecutableNotFound, RpcError, ServiceError, Session)

HEALTH = {'healthy': True, 'services': []}


def test_batch_is_written_at_once_and_answered_in_order(fake):
    fake.script({'list': {'result': []}, 'health': {'result': HEALTH},
                 'verify @tavrin/a': {'result': {'packageName': '@tavrin/a'}},
                 'verify @tavrin/b': {'result': {'packageName': '@tavrin/b'}}})
    with Session(fake.executable) as session:
        results = session.batch([('list', None), ('verify', {'packageName': '@tavrin/b'}),
                                 ('verify', {'packageName': '@tavrin/a'}), ('health', None)])
    assert results == [[], {'packageName': '@tavrin/b'}, {'packageName': '@tavrin/a'}, HEALTH]
    assert len(set(fake.chunks())) == 1
    requests = [r['request'] for r in fake.received()]
    assert len(set(r['id'] for r in requests)) == len(requests)
    assert all(r['jsonrpc'] == '2.0' for r in requests)
    assert 'params' not in requests[0]


def test_a_batch_longer_than_the_pipes_is_answered_while_it_is_written(fake):
    # Requests and answers each far beyond a pipe's 64 KiB: a writer that
    # does not read meanwhile waits on a service that waits on it.
    big = {'packageName': '@tavrin/a', 'modified': ['dist/file-%04d.js' % n for n in range(100)]}
    fake.script({'verify': {'result': big}})
    calls = [('verify', {'packageName': '@tavrin/a'})] * 2000
    with Session(fake.executable) as session:
        results = session.batch(calls)
    assert len(results) == len(calls) and results[-1] == big


def test_error_answer_raises_after_the_batch_was_read(fake):
    fake.script({'list': {'result': []}, 'health': {'result': HEALTH},
                 'audit': {'error': {'code': -32000, 'message': 'Security audit could not run', 'data': 'why'}}})
    with Session(fake.executable) as session:
        with pytest.raises(RpcError) as raised:
            session.batch([('list', None), ('audit', None), ('health', None)])
        assert (raised.value.code, raised.value.rpc_message, raised.value.data) == (
            -32000, 'Security audit could not run', 'why')
        assert 'audit' in raised.value.message and 'why' in raised.value.message
        # The health answer was read with the batch, so the next answer is the next request's.
        assert session.call('health') == HEALTH


def test_error_answers_can_stand_in_the_results(fake):
    fake.script({'list': {'result': []}})
    with Session(fake.executable) as session:
        results = session.batch([('nosuch', None), ('list', None)], raise_errors=False)
    assert isinstance(results[0], RpcError) and results[0].code == -32601
    assert results[1] == []


@pytest.mark.parametrize('answers,options,expected', [
    ({'list': {'result': [], 'id': 'other'}}, {}, 'came with id'),
    ({}, {'die_on': 'list', 'stderr': 'first log line\n'}, 'exit status 1'),
], ids=['answer-out-of-step', 'service-dies'])
def test_out_of_protocol_is_a_service_error(fake, answers, options, expected):
    fake.script(answers, **options)
    session = Session(fake.executable)
    session.start()
    try:
        with pytest.raises(ServiceError) as raised:
            session.call('list')
    finally:
        session.close()
    assert expected in raised.value.message
    if options.get('die_on'):
        assert 'Worker error: died' in raised.value.message
        assert 'first log line' in raised.value.logs


def test_unreadable_request_answer_is_an_rpc_error(fake):
    fake.script({})
    with Session(fake.executable) as session:
        results = session.batch([('list', 'not an object')], raise_errors=False)
    assert isinstance(results[0], RpcError) and results[0].code == -32700


@pytest.mark.parametrize('options,status', [
    ({}, 0),
    ({'ignore_eof': True}, -signal.SIGTERM),
    ({'ignore_eof': True, 'ignore_term': True}, -signal.SIGKILL),
], ids=['exits-at-end-of-input', 'terminated', 'killed'])
def test_close_ends_the_service(fake, options, status):
    fake.script({'list': {'result': []}}, **options)
    session = Session(fake.executable, close_timeout=0.5)
    session.kill_grace = 0.5
    session.start()
    session.call('list')
    assert session.close() == status


def test_logs_are_kept_for_errors(fake):
    fake.script({'list': {'result': []}}, stderr='WARN Restored the install root after a failed run\n')
    with Session(fake.executable) as session:
        session.call('list')
    assert 'Restored the install root' in session.logs


def test_service_runs_with_warnings_logged_without_colour_unless_told_otherwise(fake, tmp_path, monkeypatch):
    seen = tmp_path / 'log-filter'
    probe = tmp_path / 'probe'
    probe.write_text('#!/bin/sh\nprintf "%%s %%s" "$KESTRINE_LOG" "$NO_COLOR" > %s\nexec %s\n' % (seen, fake.executable))
    probe.chmod(stat.S_IRWXU)
    monkeypatch.delenv('KESTRINE_LOG', raising=False)
    monkeypatch.delenv('NO_COLOR', raising=False)
    with Session(str(probe)):
        pass
    # Failure results carry the log as text: no colour codes in it.
    assert seen.read_text() == 'warn 1'
    monkeypatch.setenv('KESTRINE_LOG', 'debug')
    with Session(str(probe)):
        pass
    assert seen.read_text() == 'debug 1'


@pytest.fixture
def host(tmp_path, monkeypatch):
    """An empty PATH directory and a fallback path, both under tmp_path."""
    bin_dir = tmp_path / 'bin'
    bin_dir.mkdir()
    monkeypatch.setenv('PATH', str(bin_dir))
    fallback = tmp_path / 'usr-bin-kestrine-core'
    monkeypatch.setattr(kestrine_session, 'FALLBACK_EXECUTABLE', str(fallback))
    return bin_dir, fallback


def executable(path, mode=stat.S_IRWXU):
    path.write_text('#!/bin/sh\n')
    path.chmod(mode)
    return str(path)


def test_executable_on_path_comes_first(host):
    bin_dir, fallback = host
    on_path = executable(bin_dir / 'kestrine-core')
    executable(fallback)
    assert kestrine_session.find_executable() == on_path


def test_fallback_when_not_on_path(host):
    fallback = host[1]
    installed = executable(fallback)
    assert kestrine_session.find_executable() == installed


@pytest.mark.parametrize('given,expected', [
    (None, 'neither on PATH nor at'),
    ('missing/kestrine-core', 'does not exist'),
    ('not-executable', 'does not exist or is not an executable'),
    ('kestrine-core-other', 'was not found on PATH'),
], ids=['nothing-installed', 'missing-path', 'not-executable', 'name-not-on-path'])
def test_executable_not_found(host, tmp_path, given, expected):
    if given == 'not-executable':
        given = executable(tmp_path / 'kestrine-core', stat.S_IRUSR | stat.S_IWUSR)
    elif given and os.sep in given:
        given = str(tmp_path / given)
    with pytest.raises(ExecutableNotFound) as raised:
        Session(given)
    assert expected in raised.value.message
