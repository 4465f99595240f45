# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type


class ModuleDocFragment(object):
    # What every module of the collection takes to reach the service on the host.
    DOCUMENTATION = r'''
options:
  executable:
    description:
      - The C(kestrine-core) to start.
      - By default C(kestrine-core) found on the C(PATH), else C(/usr/bin/kestrine-core).
    type: path
'''
