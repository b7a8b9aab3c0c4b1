"""The files a test hands a probe of the build and the probe's run, for
tests that run a probe hundreds of times: each costs the test's processor
time alone, not waits.

A file rewritten in place is truncated, and ext4 writes the blocks of a
file replaced by truncation out when it is closed (its guard against an
empty file after a crash); truncating it again frees those blocks, which
on a disk mounted with discard (and no journal to defer it) waits for the
device, milliseconds each time. write_new and vacated unlink the old file
first instead: the new one is another inode, whose blocks stay in memory
until written back, which a scratch file read at once and replaced seldom
outlives.

subprocess.run with a timeout and no pipes waits by polling: it sleeps
1, 2, 4 ... up to 50 ms between looks at the child, so a probe of 10 ms is
seen to end some 5 ms late, half again its own time. run_checked waits on
the child's pidfd, which becomes readable the moment the child ends."""

from __future__ import annotations

import os
import select
import subprocess
from pathlib import Path
from typing import Sequence


def vacated(path: os.PathLike) -> Path:
    """`path`, with any file there unlinked: where a probe writes its output."""
    path = Path(path)
    path.unlink(missing_ok=True)
    return path


def write_new(path: os.PathLike, data: bytes) -> Path:
    """Writes `data` to `path` as a new file (any old one unlinked first)."""
    path = vacated(path)
    path.write_bytes(data)
    return path


def run_checked(args: Sequence[str], *, timeout: float) -> subprocess.CompletedProcess:
    """Runs `args` with the caller's standard streams; raises
    subprocess.TimeoutExpired (the child killed) after `timeout` seconds and
    subprocess.CalledProcessError when it exits with a nonzero status."""
    args = [str(a) for a in args]
    with subprocess.Popen(args) as child:
        try:
            pidfd = os.pidfd_open(child.pid)
        except (AttributeError, OSError):  # no pidfd here: the polling wait
            pidfd = None
        if pidfd is not None:
            try:
                ended = select.poll()
                ended.register(pidfd, select.POLLIN)
                if not ended.poll(max(0, int(timeout * 1000))):
                    child.kill()
                    child.wait()
                    raise subprocess.TimeoutExpired(args, timeout)
            finally:
                os.close(pidfd)
        try:
            status = child.wait(timeout=timeout)  # at once when the pidfd said it ended
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            raise
    if status != 0:
        raise subprocess.CalledProcessError(status, args)
    return subprocess.CompletedProcess(args, status)
