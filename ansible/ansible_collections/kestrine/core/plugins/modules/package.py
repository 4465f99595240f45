#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: package
short_description: Install, upgrade and roll back packages managed by Kestrine Core
version_added: 1.0.0
description:
  - Brings one package of the Kestrine Core install root C(/opt/kestrine) to the wanted state by starting
    C(kestrine-core) on the host and talking to it over its standard input and output.
  - It reads before it writes. The declared version (the root manifest's entry), the version on disk and the
    version a rollback would install are read first, and a change is only asked for when they differ from
    the wanted state, so running the task again changes nothing.
  - After a change the same values are read again and returned as I(after).
author:
  - Kestrine Core developers (@kestrine)
options:
  name:
    description:
      - The full package name, for example C(@tavrin/agent).
    type: str
    required: true
  state:
    description:
      - C(present) makes sure the package is declared and on disk. With I(version) it must be at exactly
        that version, otherwise any version will do and a missing package is installed at the registry's
        latest version (declared as C(^X.Y.Z)).
      - C(latest) installs the registry's C(latest) version, pinned to that exact version, when the version
        on disk is another. It installs rather than updates so that the version it replaced is recorded and
        a later I(state=rolled_back) returns to it.
      - C(rolled_back) reinstalls the version recorded by the last install that moved the package's
        version. It fails when the package is not declared, or when no version is recorded. It changes
        nothing when the recorded version is already on disk, so it goes back one step only, however often
        it runs.
    type: str
    choices: [present, latest, rolled_back]
    default: present
  version:
    description:
      - The exact version to install, such as C(1.2.3) or C(1.0.0-beta.1). Ranges (C(^1.2.0), C(1.x)) and
        dist-tags (C(latest), C(next)) are refused, so that the task says what runs on the host.
      - Only with I(state=present).
    type: str
  lock_timeout:
    description:
      - How many seconds a change may wait for another package-manager run on the same host to finish.
        When it passes, the task fails with I(error_kind=locked).
      - Without it the service waits as long as the other run takes.
    type: float
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - kestrine.core.service
attributes:
  check_mode:
    support: full
    details:
      - Nothing is changed. The registry is asked which version a change would install, and the prediction
        is returned with I(predicted=true).
  diff_mode:
    support: full
  platform:
    platforms: posix
requirements:
  - kestrine-core on the managed host
  - bun on the C(PATH) of the managed host, for installs and rollbacks
notes:
  - The install root C(/opt/kestrine) belongs to root; run the task with I(become=true).
  - C(bun) is looked up on the C(PATH) the task runs with; use the C(environment) keyword when it is elsewhere.
    The registry settings come from the install root's C(bunfig.toml).
  - A change runs the package manager and may take minutes with a slow registry. Use C(async) to bound it.
  - Versions in I(before), I(after) and I(rollback_target) are what the service reports; I(declared) is the
    root manifest's entry as written (C(^1.4.2), C(2.0.0)).
seealso:
  - module: kestrine.core.info
'''

EXAMPLES = r'''
- name: Install the agent at an exact version
  kestrine.core.package:
    name: '@tavrin/agent'
    version: 2.0.0
  become: true

- name: Make sure the agent is installed, at whatever version
  kestrine.core.package:
    name: '@tavrin/agent'
  become: true

- name: Upgrade the agent to the registry's latest version
  kestrine.core.package:
    name: '@tavrin/agent'
    state: latest
    lock_timeout: 120
  become: true
  register: upgrade

- name: Go back to the version the upgrade replaced
  kestrine.core.package:
    name: '@tavrin/agent'
    state: rolled_back
  become: true
  when: upgrade is changed

- name: See what an upgrade would do
  kestrine.core.package:
    name: '@tavrin/agent'
    state: latest
  check_mode: true
  diff: true
  become: true
'''

RETURN = r'''
before:
  description: The package as it was before the task.
  returned: always, once the service answered
  type: dict
  contains:
    declared:
      description: The root manifest's entry for the package, as written; null when it is not declared.
      type: str
      sample: ^1.4.2
    installed:
      description: The version in the package's own C(package.json); null when it is not on disk.
      type: str
      sample: 1.4.2
after:
  description:
    - The package after the task, as read again from the service once the change ran.
    - In check mode, the prediction.
    - The same as I(before) when nothing was asked for.
  returned: always, once the service answered
  type: dict
  contains:
    declared:
      description: The root manifest's entry for the package; null when it is not declared.
      type: str
      sample: 2.0.0
    installed:
      description: The version on disk; null when it is not on disk.
      type: str
      sample: 2.0.0
rollback_target:
  description:
    - The version I(state=rolled_back) would install now; null when none is recorded.
    - In check mode, the recorded version as it is before the task.
  returned: always, once the service answered
  type: str
  sample: 1.4.2
version:
  description: The version on disk after the task (in check mode, the predicted one); null when not on disk.
  returned: always, once the service answered
  type: str
  sample: 2.0.0
error_kind:
  description:
    - Why the task failed; null when it did not.
    - C(not_found) no such package or version in the registry, or a rollback of a package not declared;
      C(network) the registry could not be reached; C(invalid) a refused name or version (nothing ran);
      C(locked) another package-manager run held the install root past I(lock_timeout); C(stopped) the service
      was stopping; C(killed) the package manager was ended by a signal; C(restore_failed) the install root
      could not be put back after a failure; C(no_backup) a rollback with no recorded version;
      C(failed) anything else, the service not starting or answering a protocol error included.
  returned: always
  type: str
  sample: not_found
message:
  description: The service's message about the change it ran; null when no change ran.
  returned: always
  type: str
  sample: Installed @tavrin/agent@2.0.0
predicted:
  description: True in check mode, where I(changed), I(after) and I(version) are predictions.
  returned: always
  type: bool
  sample: false
stderr:
  description: The end of the service's log, when the task failed.
  returned: failure
  type: str
'''

import re

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.kestrine.core.plugins.module_utils.kestrine_session import (
    KestrineError, RpcError, Session, log_tail)

# An exact version as the registry names one: X.Y.Z and an optional pre-release (no build metadata,
# which the registry's versions never carry, so that an installed one reads as equal).
_IDENT = r'(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
EXACT_VERSION = re.compile(
    r'^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)'
    r'(?:-' + _IDENT + r'(?:\.' + _IDENT + r')*)?\Z')


class Failure(Exception):
    def __init__(self, msg, error_kind):
        super(Failure, self).__init__(msg)
        self.msg = msg
        self.error_kind = error_kind


def package_state(target):
    return {'declared': target.get('declared'), 'installed': target.get('installed')}


def show(state):
    def text(value):
        return '(none)' if value is None else value
    return 'declared: %s\ninstalled: %s\n' % (text(state['declared']), text(state['installed']))


def rpc_failure(exc):
    msg = exc.message
    if isinstance(exc, RpcError) and exc.code == -32601:
        msg += ' (this kestrine-core is older than the collection needs)'
    return Failure(msg, 'failed')


def find_row(rows, name):
    for row in rows or []:
        if isinstance(row, dict) and row.get('packageName') == name:
            return row
    raise Failure('The registry lookup gave no answer for %s' % name, 'failed')


def latest_of(rows, name):
    """The registry's latest version from the outdated rows, failing as a change would when the lookup failed."""
    row = find_row(rows, name)
    if row.get('error_kind'):
        raise Failure(row.get('error') or 'The registry lookup of %s failed' % name, row['error_kind'])
    if row.get('latest') is None:
        raise Failure('The registry named no latest version of %s' % name, 'failed')
    return row['latest']


def declares(declared, version):
    """Whether the root's entry stands for the version, as the service reads it (a leading ^ or ~ aside)."""
    return declared is not None and declared.lstrip('^~') == version


def plan(session, name, state, version, result):
    """Read the package, fill in before, and decide: None when nothing is to change, else (request, prediction)."""
    params = {'packageName': name}
    if state == 'latest':
        target, rows = session.batch([('rollbackTarget', params), ('outdated', params)])
    else:
        target = session.call('rollbackTarget', params)
    before = package_state(target)
    result.update(before=before, after=before, rollback_target=target.get('version'), version=before['installed'])
    declared, installed = before['declared'], before['installed']

    if state == 'present' and version is None:
        if declared is not None and installed is not None:
            return None

        def predict_latest():
            # Only check mode asks the registry here: the install itself does otherwise.
            newest = latest_of(session.call('outdated', params), name)
            return {'installed': newest, 'declared': '^' + newest}
        return ('install', dict(params)), predict_latest

    if state == 'present':
        if installed == version and declares(declared, version):
            return None

        def predict_exact():
            row = find_row(session.call('outdated', dict(params, version=version)), name)
            if row.get('wanted') is None:
                raise Failure(row.get('error') or 'No version %s of %s in the registry' % (version, name),
                              row.get('error_kind') or 'not_found')
            return {'installed': version, 'declared': version}
        return ('install', dict(params, version=version)), predict_exact

    if state == 'latest':
        newest = latest_of(rows, name)
        if installed == newest and declares(declared, newest):
            return None
        prediction = {'installed': newest, 'declared': newest}
        return ('install', dict(params, version=newest)), lambda: prediction

    # rolled_back: decided from the same record the rollback would read.
    recorded = target.get('version')
    if declared is None:
        raise Failure('Package not installed', 'not_found')
    if recorded is None:
        raise Failure('No backup found', 'no_backup')
    if installed == recorded:
        return None
    # A rollback from the kept lockfile puts back the range declared before.
    prediction = {'installed': recorded, 'declared': target.get('declared_after', recorded)}
    return ('rollback', dict(params)), lambda: prediction


def change(session, request, name, result):
    """Run the change and read the package again in the same batch."""
    answer, again = session.batch([request, ('rollbackTarget', {'packageName': name})], raise_errors=False)
    if not isinstance(again, RpcError):
        after = package_state(again)
        result.update(after=after, rollback_target=again.get('version'), version=after['installed'])
    if isinstance(answer, RpcError):
        raise rpc_failure(answer)
    result.update(changed=bool(answer.get('changed')), message=answer.get('message'))
    if isinstance(again, RpcError):
        raise rpc_failure(again)
    if not answer.get('success'):
        raise Failure(answer.get('message') or '%s of %s failed' % (request[0], name),
                      answer.get('error_kind') or 'failed')


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type='str', required=True),
            state=dict(type='str', default='present', choices=['present', 'latest', 'rolled_back']),
            version=dict(type='str'),
            lock_timeout=dict(type='float'),
            executable=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    name = module.params['name']
    state = module.params['state']
    version = module.params['version']
    lock_timeout = module.params['lock_timeout']
    result = dict(changed=False, before=None, after=None, rollback_target=None, version=None,
                  error_kind=None, message=None, predicted=module.check_mode)

    def refuse(msg, error_kind='invalid'):
        result['error_kind'] = error_kind
        module.fail_json(msg=msg, **result)

    if version is not None and state != 'present':
        refuse('version can only be given with state=present')
    if version is not None and not EXACT_VERSION.match(version):
        refuse('version must be an exact version such as 1.2.3 or 1.0.0-beta.1, not %r: '
               'ranges and dist-tags are refused (state=latest installs the newest)' % version)
    if lock_timeout is not None and lock_timeout < 0:
        refuse('lock_timeout must not be negative')

    try:
        session = Session(module.params['executable'])
    except KestrineError as exc:
        refuse(exc.message, 'failed')

    failure = None
    try:
        session.start()
        decided = plan(session, name, state, version, result)
        if decided is not None:
            request, predict = decided
            if lock_timeout is not None:
                request[1]['lockTimeout'] = lock_timeout
            if module.check_mode:
                prediction = predict()
                result.update(changed=True, after=prediction, version=prediction['installed'])
            else:
                change(session, request, name, result)
    except Failure as exc:
        failure = exc
    except KestrineError as exc:
        failure = rpc_failure(exc)
    finally:
        session.close()

    if module._diff and result['before'] is not None:
        result['diff'] = {'before': show(result['before']), 'after': show(result['after'])}
    if failure is not None:
        result['error_kind'] = failure.error_kind
        module.fail_json(msg=failure.msg, stderr=log_tail(session.logs), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
