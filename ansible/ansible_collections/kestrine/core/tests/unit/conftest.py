# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import json
import os
import stat
import sys

import pytest

# tests/unit -> the directory holding ansible_collections, so the collection imports by its full name.
_COLLECTIONS_PARENT = os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 5)))
if _COLLECTIONS_PARENT not in sys.path:
    sys.path.insert(0, _COLLECTIONS_PARENT)

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fake_kestrine_core.py')


class FakeService(object):
    """The scripted service: give it answers, then read back the requests it got."""

    def __init__(self, directory, monkeypatch):
        self.scenario = os.path.join(directory, 'scenario.json')
        self.record = os.path.join(directory, 'requests.jsonl')
        self.executable = os.path.join(directory, 'kestrine-core')
        with open(self.executable, 'w') as f:
            f.write('#!/bin/sh\nexec /usr/bin/python3 %s "$@"\n' % FAKE)
        os.chmod(self.executable, stat.S_IRWXU)
        monkeypatch.setenv('KESTRINE_FAKE_SCENARIO', self.scenario)
        monkeypatch.setenv('KESTRINE_FAKE_RECORD', self.record)
        self.script({})

    def script(self, answers, **options):
        with open(self.scenario, 'w') as f:
            json.dump(dict(options, answers=answers), f)

    def received(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def calls(self):
        """(method, params) of every request, in order."""
        return [(r['request']['method'], r['request'].get('params')) for r in self.received()]

    def methods(self):
        return [call[0] for call in self.calls()]

    def chunks(self):
        return [r['chunk'] for r in self.received()]


@pytest.fixture
def fake(tmp_path, monkeypatch):
    return FakeService(str(tmp_path), monkeypatch)


@pytest.fixture
def run_module(capsys, monkeypatch):
    """Run a module's main() in-process as Ansible would; its result, with failed set when it failed."""
    from ansible.module_utils import basic
    from ansible.module_utils.common.text.converters import to_bytes

    def run(module, args, check=False, diff=False):
        payload = dict(args, _ansible_check_mode=check, _ansible_diff=diff)
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS', to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': payload})))
        with pytest.raises(SystemExit) as exited:
            module.main()
        result = json.loads(capsys.readouterr().out)
        assert bool(result.get('failed')) == (exited.value.code != 0)
        return result
    return run
