#!/usr/bin/python3
"""A disk that keeps only what it was asked to flush.

Serves one disk image, as MOUNTPOINT/disk, over FUSE. Every write stays in
memory, pending, until an fsync of the file: only then is it written into
IMAGE, which holds the durable state. Reads see the newest bytes (pending
over durable). A loop device on MOUNTPOINT/disk turns each flush request of
the file system above it into such an fsync.

MOUNTPOINT/control takes one command per write:
  dump PATH    copies the durable state to PATH (sparse), as the disk would
               be after a power loss now; the pending writes are left out
  mark LABEL   logs the counts so far under LABEL
Each logs a line "dump PATH|mark LABEL fsyncs=N flushes=N writes=N
pending_bytes=N" on standard error. Requests are served one at a time, so a
dump is of one moment.

  flush_only_disk.py IMAGE MOUNTPOINT    serve until unmounted (or SIGTERM)
  flush_only_disk.py --check             exit 0 when FUSE bindings are here
"""
import ctypes
import errno
import os
import signal
import stat
import subprocess
import sys
import time

try:
    import fusepy as fuse  # the Debian package's name
except ImportError:
    try:
        import fuse  # the name pip installs it under
    except ImportError:
        fuse = None

BLOCK = 4096


class FlushOnlyDisk(fuse.Operations if fuse else object):
    use_ns = True

    def __init__(self, image):
        self.image = image
        self.fd = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.pending = {}  # block number -> bytearray(BLOCK), newer than the image
        self.counts = {"fsyncs": 0, "flushes": 0, "writes": 0}
        self.started = time.time()

    # The durable state, block by block.
    def _durable(self, block):
        data = os.pread(self.fd, BLOCK, block * BLOCK)
        return bytearray(data.ljust(BLOCK, b"\0"))

    def _log(self, what):
        pending = len(self.pending) * BLOCK
        counts = " ".join(f"{k}={v}" for k, v in self.counts.items())
        print(f"{what} {counts} pending_bytes={pending}", file=sys.stderr, flush=True)

    def getattr(self, path, fh=None):
        now = int(self.started * 1e9)
        common = {"st_uid": 0, "st_gid": 0, "st_atime": now, "st_mtime": now, "st_ctime": now}
        if path == "/":
            return dict(common, st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == "/disk":
            return dict(common, st_mode=stat.S_IFREG | 0o600, st_nlink=1, st_size=self.size)
        if path == "/control":
            return dict(common, st_mode=stat.S_IFREG | 0o200, st_nlink=1, st_size=0)
        raise fuse.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk", "control"]

    def open(self, path, flags):
        if path not in ("/disk", "/control"):
            raise fuse.FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        # A shell's ">" truncates the control file first; the disk's size is fixed.
        if path != "/control":
            raise fuse.FuseOSError(errno.EPERM)

    def read(self, path, size, offset, fh):
        if path != "/disk":
            raise fuse.FuseOSError(errno.EACCES)
        size = max(0, min(size, self.size - offset))
        data = bytearray(os.pread(self.fd, size, offset).ljust(size, b"\0"))
        if self.pending and size:
            for block in range(offset // BLOCK, (offset + size - 1) // BLOCK + 1):
                newer = self.pending.get(block)
                if newer is None:
                    continue
                start = max(offset, block * BLOCK)
                end = min(offset + size, (block + 1) * BLOCK)
                data[start - offset:end - offset] = newer[start - block * BLOCK:end - block * BLOCK]
        return bytes(data)

    def write(self, path, data, offset, fh):
        if path == "/control":
            self._command(bytes(data).decode().strip())
            return len(data)
        if path != "/disk":
            raise fuse.FuseOSError(errno.EACCES)
        if offset + len(data) > self.size:
            raise fuse.FuseOSError(errno.ENOSPC)
        self.counts["writes"] += 1
        at = 0
        while at < len(data):
            block, inside = divmod(offset + at, BLOCK)
            n = min(BLOCK - inside, len(data) - at)
            held = self.pending.get(block)
            if held is None:
                held = self.pending[block] = bytearray(BLOCK) if n == BLOCK else self._durable(block)
            held[inside:inside + n] = data[at:at + n]
            at += n
        return len(data)

    def fsync(self, path, datasync, fh):
        # The flush request of the file system on the loop device: what was
        # written so far becomes durable, in one go.
        self.counts["fsyncs"] += 1
        for block in sorted(self.pending):
            os.pwrite(self.fd, self.pending[block], block * BLOCK)
        self.pending.clear()
        return 0

    def flush(self, path, fh):
        # A close: no promise of durability.
        self.counts["flushes"] += 1
        return 0

    def _command(self, text):
        verb, _, arg = text.partition(" ")
        if verb == "mark" and arg:
            self._log(f"mark {arg}")
        elif verb == "dump" and arg:
            if subprocess.run(["cp", "--sparse=always", self.image, arg]).returncode != 0:
                raise fuse.FuseOSError(errno.EIO)
            self._log(f"dump {arg}")
        else:
            raise fuse.FuseOSError(errno.EINVAL)

    def destroy(self, path):
        self._log("unmounted")
        os.close(self.fd)


def main():
    if sys.argv[1:] == ["--check"]:
        return 0 if fuse else 1
    if len(sys.argv) != 3 or fuse is None:
        print(__doc__ if fuse else "no FUSE bindings for Python (python3-fusepy)", file=sys.stderr)
        return 2
    image, mountpoint = sys.argv[1:]
    # Gone with the shell that started it, so that no mount outlives a test.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    disk = FlushOnlyDisk(image)
    fuse.FUSE(disk, mountpoint, foreground=True, nothreads=True, big_writes=True, fsname="flush-only-disk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
