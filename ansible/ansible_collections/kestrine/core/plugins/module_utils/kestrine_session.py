# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrine
# Licence: Kestrine-proprietary (see LICENSE at the top of the collection)

"""One conversation with kestrine-core over its standard streams.

The service reads one JSON-RPC request per line and answers each with one
line, in order, so a batch of requests is written at once and the answers
are read back afterwards. Closing its standard input ends it.
"""

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import json
import os
import select
import shutil
import subprocess
import threading
import time

DEFAULT_EXECUTABLE = 'kestrine-core'
FALLBACK_EXECUTABLE = '/usr/bin/kestrine-core'

# Logs are only wanted for error messages: keep the end, where the failure is.
LOG_KEEP_BYTES = 64 * 1024
# At most what a pipe takes at once, so that a write never blocks once select said it may.
PIPE_CHUNK = 4096
LOG_TAIL_LINES = 20


class KestrineError(Exception):
    """Talking to the service failed. ``logs`` is what it wrote on stderr."""

    def __init__(self, message, logs=''):
        super(KestrineError, self).__init__(message)
        self.message = message
        self.logs = logs


class ExecutableNotFound(KestrineError):
    """There is no kestrine-core to start."""


class ServiceError(KestrineError):
    """The service could not be started, stopped early, or answered out of protocol."""


class RpcError(KestrineError):
    """The service answered a request with a JSON-RPC error."""

    def __init__(self, method, code, message, data=None, logs=''):
        text = '%s: error %s: %s' % (method, code, message)
        if data is not None:
            text += ' (%s)' % (data if isinstance(data, str) else json.dumps(data))
        super(RpcError, self).__init__(text, logs)
        self.method = method
        self.code = code
        self.rpc_message = message
        self.data = data


def find_executable(executable=None):
    """The path of the service to start, or ExecutableNotFound saying what was looked at."""
    if executable:
        if os.sep in executable:
            if os.path.isfile(executable) and os.access(executable, os.X_OK):
                return executable
            raise ExecutableNotFound('%s does not exist or is not an executable file' % executable)
        found = shutil.which(executable)
        if found:
            return found
        raise ExecutableNotFound('%s was not found on PATH (%s)' % (executable, os.environ.get('PATH', '')))
    found = shutil.which(DEFAULT_EXECUTABLE)
    if found:
        return found
    if os.path.isfile(FALLBACK_EXECUTABLE) and os.access(FALLBACK_EXECUTABLE, os.X_OK):
        return FALLBACK_EXECUTABLE
    raise ExecutableNotFound(
        '%s was found neither on PATH nor at %s: install the kestrine-core package, '
        'or give its path as executable' % (DEFAULT_EXECUTABLE, FALLBACK_EXECUTABLE))


def log_tail(logs, lines=LOG_TAIL_LINES):
    """The last lines of the service's log, for an error message."""
    kept = logs.rstrip('\n').split('\n')
    return '\n'.join(kept[-lines:]) if logs.strip() else ''


class Session(object):
    """A running kestrine-core.

    ``timeout`` bounds the wait for each batch's answers (None: no bound; an
    install from a slow registry can take minutes). ``close_timeout`` is how
    long close() lets the service finish before it is sent SIGTERM, and
    ``kill_grace`` how long SIGTERM gets before SIGKILL.
    """

    kill_grace = 5.0

    def __init__(self, executable=None, env=None, timeout=None, close_timeout=30.0):
        self.path = find_executable(executable)
        self.env = env
        self.timeout = timeout
        self.close_timeout = close_timeout
        self.returncode = None
        self._proc = None
        self._next_id = 0
        self._pending = b''
        self._log = bytearray()
        self._log_lock = threading.Lock()
        self._log_thread = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def logs(self):
        with self._log_lock:
            return bytes(self._log).decode('utf-8', 'replace')

    def start(self):
        env = dict(os.environ if self.env is None else self.env)
        # Warnings such as a root that was put back explain failures; info is noise here.
        env.setdefault('KESTRINE_LOG', 'warn')
        # The log is read as text in failure results, not on a terminal.
        env.setdefault('NO_COLOR', '1')
        try:
            self._proc = subprocess.Popen(
                [self.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=env, close_fds=True, bufsize=0)
        except OSError as exc:
            raise ServiceError('Could not start %s: %s' % (self.path, exc))
        self._log_thread = threading.Thread(target=self._collect_logs, args=(self._proc.stderr,))
        self._log_thread.daemon = True
        self._log_thread.start()

    def _collect_logs(self, stream):
        while True:
            try:
                chunk = stream.read(65536)
            except (OSError, ValueError):
                return
            if not chunk:
                return
            with self._log_lock:
                self._log.extend(chunk)
                if len(self._log) > LOG_KEEP_BYTES:
                    del self._log[:len(self._log) - LOG_KEEP_BYTES]

    def call(self, method, params=None):
        """One request; its result, or RpcError."""
        return self.batch([(method, params)])[0]

    def batch(self, calls, raise_errors=True):
        """Send every (method, params) of ``calls`` at once, then read their answers in order.

        Returns the results in the order of ``calls``. An error answer raises
        RpcError (after every answer was read, so the stream stays in step),
        or with ``raise_errors`` false stands in the list as an RpcError.
        """
        if self._proc is None:
            raise ServiceError('The session was not started')
        if not calls:
            return []
        requests = []
        for method, params in calls:
            self._next_id += 1
            request = {'jsonrpc': '2.0', 'id': str(self._next_id), 'method': method}
            if params is not None:
                request['params'] = params
            requests.append(request)
        # json.dumps escapes control characters, so each request is exactly one line.
        payload = ''.join(json.dumps(r, separators=(',', ':')) + '\n' for r in requests)
        self._write(payload.encode('utf-8'), requests[0]['method'])
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        results = []
        for request in requests:
            results.append(self._answer(request, deadline))
        if raise_errors:
            for result in results:
                if isinstance(result, RpcError):
                    raise result
        return results

    def _write(self, data, method):
        # Answers are read while the batch is written: a long batch would
        # otherwise fill the answer pipe, the service would stop reading its
        # requests, and both sides would wait for ever.
        out_fd = self._proc.stdout.fileno()
        in_fd = self._proc.stdin.fileno()
        try:
            while data:
                readable, writable = select.select([out_fd], [in_fd], [])[:2]
                if readable:
                    chunk = os.read(out_fd, 65536)
                    if not chunk:
                        raise BrokenPipeError()
                    self._pending += chunk
                if writable:
                    written = os.write(in_fd, data[:PIPE_CHUNK])
                    data = data[written:]
        except (BrokenPipeError, ValueError, OSError):
            raise self._stopped('before reading the %s request' % method)

    def _answer(self, request, deadline):
        method = request['method']
        line = self._read_line(method, deadline)
        try:
            answer = json.loads(line.decode('utf-8'))
        except ValueError:
            raise ServiceError('The answer to %s is not JSON: %r' % (method, line[:200]), self.logs)
        if not isinstance(answer, dict):
            raise ServiceError('The answer to %s is not a JSON-RPC answer: %r' % (method, line[:200]), self.logs)
        error = answer.get('error')
        if answer.get('id') != request['id']:
            # A request the service could not read is answered with the id "unknown".
            if isinstance(error, dict) and answer.get('id') == 'unknown':
                return RpcError(method, error.get('code'), error.get('message'), error.get('data'), self.logs)
            raise ServiceError('The answer to %s (id %s) came with id %r' % (method, request['id'], answer.get('id')),
                               self.logs)
        if error is not None:
            if not isinstance(error, dict):
                error = {'message': error}
            return RpcError(method, error.get('code'), error.get('message'), error.get('data'), self.logs)
        if 'result' not in answer:
            raise ServiceError('The answer to %s has neither result nor error' % method, self.logs)
        return answer['result']

    def _read_line(self, method, deadline):
        fd = self._proc.stdout.fileno()
        while b'\n' not in self._pending:
            wait = None
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    raise ServiceError('No answer to %s within %s seconds' % (method, self.timeout), self.logs)
            ready = select.select([fd], [], [], wait)[0]
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise self._stopped('before answering %s' % method)
            self._pending += chunk
        line, self._pending = self._pending.split(b'\n', 1)
        return line

    def _stopped(self, when):
        try:
            status = self._proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            status = None
        self._join_logs()
        logs = self.logs
        text = '%s stopped %s' % (self.path, when)
        if status is not None:
            text += ' (exit status %s)' % status
        tail = log_tail(logs)
        if tail:
            text += ': ' + tail
        return ServiceError(text, logs)

    def _join_logs(self, timeout=5):
        if self._log_thread is not None:
            self._log_thread.join(timeout)

    def close(self):
        """End the service: close its input, let it finish, signal it only when it does not.

        Returns its exit status (None when it was never started).
        """
        proc = self._proc
        if proc is None:
            return self.returncode
        self._proc = None
        try:
            proc.stdin.close()
        except OSError:
            pass
        # Answers nobody reads must not fill the pipe and keep the service from exiting.
        deadline = time.monotonic() + self.close_timeout
        fd = proc.stdout.fileno()
        while True:
            wait = deadline - time.monotonic()
            if wait <= 0:
                break
            ready = select.select([fd], [], [], wait)[0]
            if ready and not os.read(fd, 65536):
                break
        try:
            self.returncode = proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                self.returncode = proc.wait(timeout=self.kill_grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                self.returncode = proc.wait()
        proc.stdout.close()
        self._join_logs()
        # A child that inherited stderr may hold it open; leave the stream to the reader then.
        if self._log_thread is None or not self._log_thread.is_alive():
            proc.stderr.close()
        return self.returncode
