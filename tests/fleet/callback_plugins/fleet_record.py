# Keeps every task result of a playbook run and its recap as one JSON file
# (the path in KESTRINE_FLEET_RECORD), for check.py, beside the usual output.
from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import json
import os

from ansible.module_utils.common.json import AnsibleJSONEncoder
from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'fleet_record'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        # task name -> host -> result, with how it ended as "_status" (the
        # result itself does not always say that it failed)
        self.results = {}

    def _keep(self, result, status):
        kept = dict(result._result, _status=status)
        self.results.setdefault(result._task.get_name(), {})[result._host.get_name()] = kept

    def v2_runner_on_ok(self, result):
        self._keep(result, 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._keep(result, 'ignored' if ignore_errors else 'failed')

    def v2_runner_on_skipped(self, result):
        self._keep(result, 'skipped')

    def v2_runner_on_unreachable(self, result):
        self._keep(result, 'unreachable')

    def v2_playbook_on_stats(self, stats):
        recap = {host: stats.summarize(host) for host in sorted(stats.processed)}
        with open(os.environ['KESTRINE_FLEET_RECORD'], 'w') as f:
            json.dump({'results': self.results, 'stats': recap}, f, cls=AnsibleJSONEncoder, indent=1, sort_keys=True)
