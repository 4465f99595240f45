#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: package
short_description: Install, upgrade, roll back and remove packages managed by Kestrine Core
version_added: 1.0.0
description:
  - Brings packages of the Kestrine Core install root C(/opt/kestrine) to the wanted state by starting
    C(kestrine-core) on the host and talking to it over its standard input and output.
  - It reads before it writes. The declared version (the root manifest's entry), the version on disk and the
    version a rollback would install are read first, and a change is only asked for when they differ from
    the wanted state, so running the task again changes nothing.
  - After a change the same values are read again and returned as I(after).
  - Several names are worked through by one C(kestrine-core), one package after another in the order given,
    each read just before it is changed. The first failure ends the task; the names after it are not reached.
  - The module restarts nothing. Each result names the package's I(service), for a handler that restarts it
    with M(ansible.builtin.systemd) (see the examples).
author:
  - Kestrine Core developers (@kestrine)
options:
  name:
    description:
      - The package, by its full name such as C(@tavrin/agent), or a list of them.
      - C(*) with I(state=latest) means every package of the C(@tavrin) scope that is on disk and declared by
        the root manifest, in the order of their names. A package that is only there because another one
        needs it is left to that one.
      - Names outside the C(@tavrin) scope are refused unless I(allow_other_scopes=true).
    type: list
    elements: str
    required: true
  state:
    description:
      - C(present) makes sure the package is declared and on disk. With I(version) it must be at exactly
        that version. Without it any version will do - a package neither declared nor on disk is installed
        at the registry's latest version (declared as C(^X.Y.Z)), and a package that is declared but missing
        on disk is installed again as the root manifest declares it, which keeps the declaration as it is.
      - C(latest) installs the registry's C(latest) version, pinned to that exact version, when the version
        on disk is another. It installs rather than updates so that the version it replaced is recorded and
        a later I(state=rolled_back) returns to it.
      - C(rolled_back) reinstalls the version recorded by the last install that moved the package's
        version, or by its removal. It fails when no version is recorded. It changes nothing when the
        recorded version is already declared and on disk, so it goes back one step only, however often it runs.
      - C(absent) removes the package from the root manifest and from disk, recording the version it had so
        that I(state=rolled_back) puts it back. A package neither declared nor on disk is left alone.
    type: str
    choices: [present, latest, rolled_back, absent]
    default: present
  version:
    description:
      - The exact version to install, such as C(1.2.3) or C(1.0.0-beta.1). Ranges (C(^1.2.0), C(1.x)) and
        dist-tags (C(latest), C(next)) are refused, so that the task says what runs on the host.
      - Only with I(state=present) and one name.
    type: str
  lock_timeout:
    description:
      - How many seconds a change may wait for another package-manager run on the same host to finish, a
        finite number, 0 or more. When it passes, the task fails with I(error_kind=locked).
      - Without it the service waits as long as the other run takes.
    type: float
  allow_other_scopes:
    description:
      - Take names outside the C(@tavrin) scope, such as C(left-pad) or C(@other/tool).
      - Their packages are not listed by M(kestrine.core.info) and have no service.
    type: bool
    default: false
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
    details:
      - One diff per package, its headers naming the package.
  platform:
    platforms: posix
requirements:
  - kestrine-core on the managed host
  - bun on the C(PATH) of the managed host, for changes
notes:
  - The install root C(/opt/kestrine) belongs to root; run the task with I(become=true).
  - C(bun) is looked up on the C(PATH) the task runs with; use the C(environment) keyword when it is elsewhere.
    The registry settings come from the install root's C(bunfig.toml).
  - A change runs the package manager and may take minutes with a slow registry. Use C(async) to bound it.
  - Versions in I(before), I(after) and I(rollback_target) are what the service reports; I(declared) is the
    root manifest's entry as written (C(^1.4.2), C(2.0.0)).
  - A failure's message ends with the next step to take when the failure is one with a known remedy
    (C(bun) not on the C(PATH), the registry not answering, no write access to C(/opt/kestrine), ...).
seealso:
  - module: kestrine.core.info
  - module: ansible.builtin.systemd
'''

EXAMPLES = r'''
- name: Install the agent at an exact version
  kestrine.core.package:
    name: '@tavrin/agent'
    version: 2.0.0
  become: true

- name: Make sure these packages are installed, at whatever version, in one go
  kestrine.core.package:
    name:
      - '@tavrin/agent'
      - '@tavrin/web'
  become: true

- name: Upgrade every installed package to the registry's latest version
  kestrine.core.package:
    name: '*'
    state: latest
    lock_timeout: 120
  become: true
  register: upgrade
  notify: Restart the services of the changed packages

- name: Go back to the versions the upgrade replaced
  kestrine.core.package:
    name: "{{ upgrade.results | selectattr('changed') | map(attribute='name') | list }}"
    state: rolled_back
  become: true
  when: upgrade is changed

- name: Remove a package
  kestrine.core.package:
    name: '@tavrin/legacy'
    state: absent
  become: true

- name: See what an upgrade would do
  kestrine.core.package:
    name: '@tavrin/agent'
    state: latest
  check_mode: true
  diff: true
  become: true

# In the play's handlers: restart the service of every package the task changed.
# - name: Restart the services of the changed packages
#   ansible.builtin.systemd:
#     name: "{{ item }}"
#     state: restarted
#   loop: "{{ upgrade.results | selectattr('changed') | map(attribute='service') | select | unique | list }}"
#   become: true
'''

RETURN = r'''
results:
  description:
    - One entry per package the task reached, in the order they were worked through.
    - The task's I(changed) is true when any of them changed.
  returned: always, once the service answered
  type: list
  elements: dict
  contains:
    name:
      description: The package.
      type: str
      sample: '@tavrin/agent'
    service:
      description:
        - The name of the package's service, which M(kestrine.core.info) checks the health of - the package's
          name without its C(@tavrin/) scope. Null for a package of another scope.
      type: str
      sample: agent
    changed:
      description: Whether the service changed the package.
      type: bool
    failed:
      description: Whether this package's change failed (only the last entry can have failed).
      type: bool
    before:
      description: The package as it was before, with I(declared) and I(installed) as in the top-level I(before).
      type: dict
    after:
      description: The package after the change (in check mode, the prediction).
      type: dict
    rollback_target:
      description: As the top-level I(rollback_target).
      type: str
    version:
      description: The version on disk after the change (in check mode, the predicted one); null when not on disk.
      type: str
    message:
      description: The service's message about the change it ran; null when no change ran or it failed.
      type: str
    error_kind:
      description: Why this package's change failed (see the top-level I(error_kind)); null when it did not.
      type: str
  sample: [{"after": {"declared": "2.0.0", "installed": "2.0.0"}, "before": {"declared": "^1.4.2", "installed": "1.4.2"},
            "changed": true, "error_kind": null, "failed": false, "message": "Installed @tavrin/agent@2.0.0",
            "name": "@tavrin/agent", "rollback_target": "1.4.2", "service": "agent", "version": "2.0.0"}]
service:
  description: The name of the package's service (see I(results)).
  returned: when I(name) is one package, once the service answered
  type: str
  sample: agent
before:
  description: The package as it was before the task.
  returned: when I(name) is one package, once the service answered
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
  returned: when I(name) is one package, once the service answered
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
  returned: when I(name) is one package, once the service answered
  type: str
  sample: 1.4.2
version:
  description: The version on disk after the task (in check mode, the predicted one); null when not on disk.
  returned: when I(name) is one package, once the service answered
  type: str
  sample: 2.0.0
error_kind:
  description:
    - Why the task failed; null when it did not.
    - C(not_found) no such package or version in the registry, or a rollback of a package not declared and
      never removed; C(network) the registry could not be reached; C(invalid) a refused name, version or
      option (nothing ran); C(locked) another package-manager run held the install root past I(lock_timeout);
      C(stopped) the service was stopping; C(killed) the package manager was ended by a signal;
      C(restore_failed) the install root could not be put back after a failure; C(no_backup) a rollback with
      no recorded version; C(failed) anything else, the service not starting or answering a protocol error
      included.
  returned: always
  type: str
  sample: not_found
message:
  description: The service's message about the change it ran; null when no change ran or it failed (the failure is I(msg)).
  returned: when I(name) is one package
  type: str
  sample: Installed @tavrin/agent@2.0.0
predicted:
  description: True in check mode, where I(changed), I(after) and I(version) are predictions.
  returned: always
  type: bool
  sample: false
stderr:
  description: The end of the service's log, less the lines that only repeat I(msg).
  returned: when the task failed and the service logged more than the failure
  type: str
'''

import math
import os
import re

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.kestrine.core.plugins.module_utils.kestrine_session import (
    KestrineError, RpcError, Session, log_tail)

SCOPE = '@tavrin/'
INSTALL_ROOT = '/opt/kestrine'
EVERY = '*'

# An exact version as the registry names one: X.Y.Z and an optional pre-release (no build metadata,
# which the registry's versions never carry, so that an installed one reads as equal).
_IDENT = r'(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
_CORE = r'(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)'
EXACT_VERSION = re.compile(r'^' + _CORE + r'(?:-' + _IDENT + r'(?:\.' + _IDENT + r')*)?\Z')
# A declared range of the two forms a plain `bun add` writes: ^X.Y.Z and ~X.Y.Z.
SIMPLE_RANGE = re.compile(r'^([\^~])(' + _CORE + r')\Z')

# The next step for failures with a known remedy, as the operator command gives them.
HINT_NO_BUN = ("bun was not found on the host's PATH; install it (see /usr/share/doc/kestrine-core/README.Debian), "
               "or give the task its directory with the environment keyword")
HINT_REGISTRY = ("the registry did not answer; check that it is up and that the @tavrin scope's registry in "
                 "%s/bunfig.toml (or .npmrc) is right" % INSTALL_ROOT)
HINT_NO_BACKUP = ("a backup record is made when an install replaces an installed version, or a removal removes one; "
                  "install the version you want with state=present and version")
HINT_RECOVERY = ('mend what the message names, then run any change again; see "Crashes, SIGKILL and power loss" '
                 'in /usr/share/doc/kestrine-core/protocol.md.gz')
HINT_LEFT = 'the change was left as it stood; the next change or start of the service finishes or undoes it'
HINT_ROOT = 'changing packages needs write access to %s; run the task as root (become: true)' % INSTALL_ROOT


class Failure(Exception):
    def __init__(self, msg, error_kind):
        super(Failure, self).__init__(msg)
        self.msg = msg
        self.error_kind = error_kind


def service_of(name):
    """The package's service, as the service's health check names it: its directory under the scope."""
    if name.startswith(SCOPE) and '/' not in name[len(SCOPE):]:
        return name[len(SCOPE):] or None
    return None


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


def version_key(version):
    core, _sep, pre = version.partition('-')
    return tuple(int(n) for n in core.split('.')), pre


def in_simple_range(declared, version):
    """Whether an exact version matches a ^X.Y.Z or ~X.Y.Z range (releases only, as bun picks them)."""
    match = SIMPLE_RANGE.match(declared)
    if not match or not EXACT_VERSION.match(version) or '-' in version:
        return False
    low = version_key(match.group(2))[0]
    have = version_key(version)[0]
    if have < low:
        return False
    if match.group(1) == '~':
        return have[:2] == low[:2]
    # ^: the leftmost non-zero part stays.
    for index, part in enumerate(low):
        if part != 0 or index == 2:
            return have[:index + 1] == low[:index + 1]
    return False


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
        if declared is not None:
            # Declared but gone from disk: a repair installs what the root declares, so that the
            # declaration stays as it is (an install without a version would move it to ^latest).
            def predict_declared():
                if EXACT_VERSION.match(declared):
                    return {'installed': declared, 'declared': declared}
                newest = latest_of(session.call('outdated', params), name)
                # bun picks the newest version the range takes; only the registry's latest is known here.
                picked = newest if in_simple_range(declared, newest) else declared.lstrip('^~')
                return {'installed': picked, 'declared': declared}
            return ('install', dict(params, version=declared)), predict_declared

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

    if state == 'absent':
        if declared is None:
            # On disk without being declared, it is there for another package, and goes with it.
            if installed is not None:
                result['warning'] = ('%s is not declared by the install root: it stays on disk for the packages '
                                     'that need it' % name)
            return None
        gone = {'installed': None, 'declared': None}
        return ('remove', dict(params)), lambda: gone

    # rolled_back: decided from the same record the rollback would read. A removed package is
    # declared no more, but its record still names the version it had.
    recorded = target.get('version')
    if recorded is None:
        if declared is None:
            raise Failure('Package not installed', 'not_found')
        raise Failure('No backup found', 'no_backup')
    if installed == recorded and declared is not None:
        return None
    # A rollback from the kept lockfile puts back the range declared before.
    prediction = {'installed': recorded, 'declared': target.get('declared_after') or recorded}
    return ('rollback', dict(params)), lambda: prediction


def change(session, request, name, result):
    """Run the change and read the package again in the same batch."""
    answer, again = session.batch([request, ('rollbackTarget', {'packageName': name})], raise_errors=False)
    if not isinstance(again, RpcError):
        after = package_state(again)
        result.update(after=after, rollback_target=again.get('version'), version=after['installed'])
    if isinstance(answer, RpcError):
        raise rpc_failure(answer)
    result['changed'] = bool(answer.get('changed'))
    if isinstance(again, RpcError):
        raise rpc_failure(again)
    if not answer.get('success'):
        raise Failure(answer.get('message') or '%s of %s failed' % (request[0], name),
                      answer.get('error_kind') or 'failed')
    result['message'] = answer.get('message')


def can_write_root():
    return os.geteuid() == 0 or os.access(INSTALL_ROOT, os.W_OK)


def hints(failure):
    """The next steps for a failure, as the operator command gives them."""
    found = []
    msg, kind = failure.msg, failure.error_kind
    if re.search(r'Failed to run bun [a-z]+: No such file or directory \(os error 2\)', msg):
        found.append(HINT_NO_BUN)
    if kind == 'network':
        found.append(HINT_REGISTRY)
    elif kind == 'no_backup':
        found.append(HINT_NO_BACKUP)
    elif msg.startswith('The install root needs recovery: '):
        found.append(HINT_RECOVERY)
    elif '; the install root could not be restored: ' in msg:
        found.append(HINT_LEFT)
    if kind not in ('invalid', 'not_found', 'no_backup') and not can_write_root():
        found.append(HINT_ROOT)
    return found


def with_hints(msg, found):
    if not found:
        return msg
    return msg.rstrip('\n') + ''.join('\nhint: ' + hint for hint in found)


def log_without(logs, msg):
    """The log's end, less the lines that only repeat the failure (the service logs it as it answers it)."""
    first = msg.strip().split('\n', 1)[0].strip()
    if not first:
        return log_tail(logs)
    # A log line holds the message's line ends as \n, so its first line is found whole.
    kept = [line for line in logs.split('\n') if first not in line]
    return log_tail('\n'.join(kept))


def refused_names(names, state, version, allow_other_scopes):
    """Why the names cannot be taken as given, or None."""
    if not names:
        return 'name must name at least one package'
    if EVERY in names:
        if names != [EVERY]:
            return 'name: "%s" stands for every installed package and is given alone' % EVERY
        if state != 'latest':
            return 'name: "%s" (every installed package) can only be given with state=latest' % EVERY
        return None
    padded = [n for n in names if not n.strip() or n != n.strip()]
    if padded:
        return 'name must not hold an empty name, or one with white space around it: %r' % padded[0]
    if version is not None and len(names) > 1:
        return 'version can only be given with one name'
    if allow_other_scopes:
        return None
    outside = [n for n in names if not n.startswith(SCOPE)]
    if not outside:
        return None
    shown = []
    for n in outside:
        if '/' not in n and not n.startswith('@'):
            shown.append("%s (did you mean '%s%s'?)" % (n, SCOPE, n))
        else:
            shown.append(n)
    return ('%s outside the %s scope: %s; allow_other_scopes=true takes them'
            % ('a name is' if len(outside) == 1 else 'names are', SCOPE.rstrip('/'), ', '.join(shown)))


def every_installed(session):
    """The scope's packages on disk that the root declares, by name."""
    listed = sorted(row['name'] for row in session.call('list') or []
                    if isinstance(row, dict) and isinstance(row.get('name'), str))
    targets = session.batch([('rollbackTarget', {'packageName': n}) for n in listed])
    return [n for n, target in zip(listed, targets) if target.get('declared') is not None]


def run_one(session, name, state, version, lock_timeout, check_mode, entry):
    decided = plan(session, name, state, version, entry)
    if decided is None:
        return
    request, predict = decided
    if lock_timeout is not None:
        request[1]['lockTimeout'] = lock_timeout
    if check_mode:
        prediction = predict()
        entry.update(changed=True, after=prediction, version=prediction['installed'])
    else:
        change(session, request, name, entry)


def refused_options(names, params):
    """Why the task cannot run as asked (nothing is started then), or None."""
    state, version, lock_timeout = params['state'], params['version'], params['lock_timeout']
    refused = refused_names(names, state, version, params['allow_other_scopes'])
    if refused:
        return refused
    if version is not None and state != 'present':
        return 'version can only be given with state=present'
    if version is not None and not EXACT_VERSION.match(version):
        return ('version must be an exact version such as 1.2.3 or 1.0.0-beta.1, not %r: '
                'ranges and dist-tags are refused (state=latest installs the newest)' % version)
    if lock_timeout is not None and not (math.isfinite(lock_timeout) and lock_timeout >= 0):
        return 'lock_timeout must be a finite number of seconds, 0 or more, not %r' % lock_timeout
    return None


def work_through(session, names, params, check_mode, results):
    """Each name in turn, each entry added to results before its work starts.

    Returns the failure that ended it (its package's entry is the last one), or None.
    """
    try:
        session.start()
        if names == [EVERY]:
            names[:] = every_installed(session)
        for name in names:
            entry = dict(name=name, service=service_of(name), changed=False, failed=False, before=None, after=None,
                         rollback_target=None, version=None, message=None, error_kind=None)
            results.append(entry)
            run_one(session, name, params['state'], params['version'], params['lock_timeout'], check_mode, entry)
    except Failure as exc:
        return exc
    except KestrineError as exc:
        return rpc_failure(exc)
    finally:
        session.close()
    return None


def failure_text(failure, names, results, one):
    """The task's msg: the failure, for several names which one failed and which were not reached, and hints."""
    msg = failure.msg
    if not one and results and results[-1]['failed']:
        failed_name = results[-1]['name']
        msg = '%s: %s' % (failed_name, msg)
        rest = names[names.index(failed_name) + 1:]
        if rest:
            msg = msg.rstrip('\n') + '\nnot reached: ' + ', '.join(rest)
    return with_hints(msg, hints(failure))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type='list', elements='str', required=True),
            state=dict(type='str', default='present', choices=['present', 'latest', 'rolled_back', 'absent']),
            version=dict(type='str'),
            lock_timeout=dict(type='float'),
            allow_other_scopes=dict(type='bool', default=False),
            executable=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    names = []
    for name in module.params['name']:
        if name not in names:
            names.append(name)
    one = len(names) == 1 and names != [EVERY]
    result = dict(changed=False, results=[], error_kind=None, predicted=module.check_mode)
    if one:
        result.update(service=service_of(names[0]), before=None, after=None, rollback_target=None, version=None,
                      message=None)

    refused = refused_options(names, module.params)
    if refused:
        result['error_kind'] = 'invalid'
        module.fail_json(msg=refused, **result)
    try:
        session = Session(module.params['executable'])
    except KestrineError as exc:
        result['error_kind'] = 'failed'
        module.fail_json(msg=exc.message, **result)

    failure = work_through(session, names, module.params, module.check_mode, result['results'])
    entries = result['results']
    result['changed'] = any(e['changed'] for e in entries)
    if failure is not None and entries:
        # Entries are added as their work starts: a failure is the last one's.
        entries[-1].update(failed=True, error_kind=failure.error_kind)
    if one and entries:
        for key in ('before', 'after', 'rollback_target', 'version', 'message'):
            result[key] = entries[0][key]
    for entry in entries:
        if 'warning' in entry:
            module.warn(entry.pop('warning'))
    diffs = [dict(before_header=e['name'], after_header=e['name'], before=show(e['before']), after=show(e['after']))
             for e in entries if e['before'] is not None]
    if module._diff and diffs:
        result['diff'] = diffs[0] if one else diffs
    if failure is not None:
        result['error_kind'] = failure.error_kind
        logged = log_without(session.logs, failure.msg)
        if logged:
            result['stderr'] = logged
        module.fail_json(msg=failure_text(failure, names, entries, one), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
