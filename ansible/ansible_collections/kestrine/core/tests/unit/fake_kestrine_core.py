# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

"""A scripted stand-in for kestrine-core, for the unit tests.

KESTRINE_FAKE_SCENARIO names a JSON file:
  answers: {"METHOD PACKAGE" or "METHOD": ANSWER or [ANSWER, ...]}, where ANSWER is {"result": ...} or
           {"error": {...}}, optionally with "id" to answer with another id. A list is used one entry
           per call, its last entry repeating. A request with no answer gets -32601 Method not found.
  stderr: text written on stderr at start.
  die_on: a method; reading it, the fake writes "Worker error: died" on stderr and exits 1 unanswered.
  ignore_eof / ignore_term: keep running at end of input / ignore SIGTERM.
KESTRINE_FAKE_RECORD names a file that gets one JSON line per request read:
  {"request": ..., "chunk": N} where N counts the reads of standard input, so requests written
  together (pipelined) share a chunk.
"""

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import json
import os
import signal
import sys
import time


def main():
    with open(os.environ['KESTRINE_FAKE_SCENARIO']) as f:
        scenario = json.load(f)
    record = open(os.environ['KESTRINE_FAKE_RECORD'], 'a')
    if scenario.get('ignore_term'):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if scenario.get('stderr'):
        sys.stderr.write(scenario['stderr'])
        sys.stderr.flush()
    answers = scenario.get('answers', {})
    used = {}
    pending = b''
    chunk = 0
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        chunk += 1
        pending += data
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            request = json.loads(line.decode('utf-8'))
            record.write(json.dumps({'request': request, 'chunk': chunk}) + '\n')
            record.flush()
            respond(request, scenario, answers, used)
    if scenario.get('ignore_eof'):
        while True:
            time.sleep(60)


def respond(request, scenario, answers, used):
    well_formed = (isinstance(request, dict) and request.get('jsonrpc') == '2.0' and isinstance(request.get('id'), str)
                   and isinstance(request.get('method'), str)
                   and isinstance(request.get('params', {}), dict))
    if not well_formed:
        write({'jsonrpc': '2.0', 'id': 'unknown', 'error': {'code': -32700, 'message': 'Parse error: fake'}})
        return
    method = request['method']
    if method == scenario.get('die_on'):
        sys.stderr.write('Worker error: died\n')
        sys.stderr.flush()
        sys.exit(1)
    package = request.get('params', {}).get('packageName')
    key = '%s %s' % (method, package) if '%s %s' % (method, package) in answers else method
    answer = answers.get(key)
    if isinstance(answer, list):
        index = used.get(key, 0)
        used[key] = index + 1
        answer = answer[min(index, len(answer) - 1)]
    if answer is None:
        answer = {'error': {'code': -32601, 'message': 'Method not found: %s' % method}}
    reply = {'jsonrpc': '2.0', 'id': answer.get('id', request['id'])}
    reply.update((k, v) for k, v in answer.items() if k != 'id')
    write(reply)


def write(obj):
    sys.stdout.write(json.dumps(obj, separators=(',', ':')) + '\n')
    sys.stdout.flush()


if __name__ == '__main__':
    main()
