#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: Report the packages managed by Kestrine Core, their services and their health
version_added: 1.0.0
description:
  - Starts C(kestrine-core) on the host and asks it which packages are installed under C(/opt/kestrine),
    what the root manifest declares for each, which version a rollback would install, and how their
    services are doing.
  - Optionally verifies each package's files against what its last change left, and runs a security audit.
  - Changes nothing.
author:
  - Kestrine Core developers (@kestrine)
options:
  verify:
    description:
      - Verify every listed package and return the answers as I(verify).
    type: bool
    default: false
  audit:
    description:
      - Run a security audit and return its findings as I(audit). An audit that could not run, or did not
        cover every package, fails the task.
      - The audit sends the installed packages to the registry's advisory endpoint.
    type: bool
    default: false
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - kestrine.core.service
attributes:
  check_mode:
    support: full
    details:
      - It only reads, so it runs the same in check mode.
  diff_mode:
    support: none
  platform:
    platforms: posix
requirements:
  - kestrine-core on the managed host
  - bun on the C(PATH) of the managed host, when I(audit=true)
notes:
  - Reading C(/opt/kestrine) may need I(become=true).
  - Health comes from C(systemctl); a host without systemd reports every service as C(unknown).
seealso:
  - module: kestrine.core.package
'''

EXAMPLES = r'''
- name: Read what is installed
  kestrine.core.info:
  become: true
  register: kestrine

- name: Show each package and the version a rollback would return to
  ansible.builtin.debug:
    msg: "{{ item.name }} {{ item.installed }} (rollback to {{ item.rollback_target | default('nothing', true) }})"
  loop: "{{ kestrine.packages }}"

- name: Check the files of every package and audit them
  kestrine.core.info:
    verify: true
    audit: true
  become: true
  register: checked

- name: Fail when a package's files were changed after it was installed
  ansible.builtin.assert:
    that: checked.verify | selectattr('intact', 'false') | list | length == 0
'''

RETURN = r'''
packages:
  description: One entry per package in C(/opt/kestrine/node_modules/@tavrin), sorted by name.
  returned: success
  type: list
  elements: dict
  contains:
    name:
      description: The package name.
      type: str
      sample: '@tavrin/agent'
    installed:
      description: The version in the package's own C(package.json); null when it has none that can be read.
      type: str
      sample: 1.4.2
    declared:
      description: The root manifest's entry for the package, as written; null when it is not declared
        (for example a dependency of another package).
      type: str
      sample: ^1.4.2
    rollback_target:
      description: The version a rollback would install; null when none is recorded.
      type: str
      sample: 1.0.0
    service:
      description: The name of the package's service.
      type: str
      sample: agent
health:
  description: The health of the packages' services, as C(systemctl) reports them.
  returned: success
  type: dict
  contains:
    healthy:
      description: Whether every service is running (true when there are none).
      type: bool
    services:
      description: One entry per package with I(name), I(pid), I(status) (C(ActiveState/SubState), or
        C(unknown)) and I(reason) (why the status is C(unknown), else null).
      type: list
      elements: dict
  sample: {"healthy": true, "services": [{"name": "agent", "pid": 4242, "reason": null, "status": "active/running"}]}
verify:
  description:
    - The service's verify answer for each package, in the order of I(packages).
    - I(success) says the main file's checksum was computed; I(intact) says whether the files are what the
      last change left (null when no record of them was kept).
  returned: when I(verify=true)
  type: list
  elements: dict
  sample: [{"added": [], "changed_files": 0, "checksum": "1737ef29ba647e558b55fccbdaebad1b5737bc2528f166d42d062e240a25c766",
            "distExists": true, "intact": true, "message": "Package verified successfully", "missing": [], "modified": [],
            "packageName": "@tavrin/agent", "success": true, "version": "1.4.2"}]
audit:
  description: The audit's findings; empty when it found nothing.
  returned: when I(audit=true)
  type: list
  elements: dict
  sample: [{"description": "https://example.com/advisory/1", "packageName": "left-pad", "severity": "high",
            "vulnerability": "Prototype pollution"}]
stderr:
  description: The end of the service's log, when the task failed.
  returned: failure
  type: str
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.kestrine.core.plugins.module_utils.kestrine_session import (
    KestrineError, RpcError, Session, log_tail)


def report_of(answer):
    if isinstance(answer, RpcError):
        raise answer
    return answer


def audit_failure(answer):
    """The audit's own words: what could not run, and what each tool said."""
    msg = answer.rpc_message or answer.message
    if answer.data:
        msg += ': %s' % answer.data
    return msg


def gather(session, want_verify, want_audit, result):
    calls = [('list', None), ('health', None)]
    if want_audit:
        calls.append(('audit', None))
    first = session.batch(calls, raise_errors=False)
    listed = sorted(report_of(first[0]), key=lambda row: row.get('name') or '')
    result['health'] = report_of(first[1])
    # An audit that could not run fails the task, but only once the rest is
    # gathered: the packages and their health still tell what runs.
    failure = None
    if want_audit:
        if isinstance(first[2], RpcError):
            failure = audit_failure(first[2])
        else:
            result['audit'] = first[2]

    calls = []
    for row in listed:
        calls.append(('rollbackTarget', {'packageName': row['name']}))
        if want_verify:
            calls.append(('verify', {'packageName': row['name']}))
    second = iter(session.batch(calls))
    packages, verified = [], []
    for row in listed:
        target = next(second)
        if want_verify:
            verified.append(next(second))
        version = row.get('version')
        packages.append({
            'name': row['name'],
            'installed': None if version in (None, 'unknown') else version,
            'declared': target.get('declared'),
            'rollback_target': target.get('version'),
            'service': row.get('service'),
        })
    result['packages'] = packages
    if want_verify:
        result['verify'] = verified
    return failure


def main():
    module = AnsibleModule(
        argument_spec=dict(
            verify=dict(type='bool', default=False),
            audit=dict(type='bool', default=False),
            executable=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    result = dict(changed=False)
    try:
        session = Session(module.params['executable'])
    except KestrineError as exc:
        module.fail_json(msg=exc.message, **result)

    failure = None
    try:
        session.start()
        failure = gather(session, module.params['verify'], module.params['audit'], result)
    except KestrineError as exc:
        failure = exc.message
        if isinstance(exc, RpcError) and exc.code == -32601:
            failure += ' (this kestrine-core is older than the collection needs)'
    finally:
        session.close()

    if failure is not None:
        module.fail_json(msg=failure, stderr=log_tail(session.logs), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
