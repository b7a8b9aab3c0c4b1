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
the child's pidfd, which becomes readable the moment the child ends.

A probe starts in some 6 ms (the loader binding its libraries, the C++
runtime's start), often more than the run a test asks of it. run_cases
hands a table of cases to one probe; session(probe) keeps one probe of a
worker in its batch mode, fed one case at a time, for tests that run a
probe once or a few times each."""

from __future__ import annotations

import atexit
import locale
import os
import select
import subprocess
import sys
import time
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


# The line a probe's batch mode ends each case's output with, on both
# streams: "@@case-end <exit status>".
CASE_END = "@@case-end "


def _cases_of(text: str):
    """The (output, status) of each case a batch ran to its end, and what
    the batch wrote after the last case it ended."""
    ended, current = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith(CASE_END):
            ended.append(("".join(current), int(line[len(CASE_END):])))
            current = []
        else:
            current.append(line)
    return ended, "".join(current)


def run_cases(probe: os.PathLike, cases: Sequence[Sequence[str]], folder: os.PathLike, *,
              timeout: float) -> list:
    """Runs each of `cases` (a probe's arguments) through the probe's batch
    mode ("batch CASES"), as few probe processes as it takes, and returns a
    subprocess.CompletedProcess per case with the case's own arguments, exit
    status and output, as subprocess.run(capture_output=True, text=True)
    of that case alone gives them. A case the probe does not end (it
    crashed, or was killed) gets the probe's status and what it wrote of
    the case; the cases after it run in a new probe. The case list is
    written in `folder`; `timeout` bounds each probe process, as
    subprocess.run's does (TimeoutExpired)."""
    cases = [[str(a) for a in case] for case in cases]
    for case in cases:
        if any("\t" in a or "\n" in a for a in case):
            raise ValueError(f"a probe argument holds a tab or a line end: {case}")
    results: list = []
    while len(results) < len(cases):
        pending = cases[len(results):]
        listing = write_new(Path(folder) / "probe-cases.txt",
                            "".join("\t".join(case) + "\n" for case in pending).encode())
        done = subprocess.run([str(probe), "batch", str(listing)], capture_output=True, text=True, timeout=timeout)
        outputs, rest = _cases_of(done.stdout)
        errors, error_rest = _cases_of(done.stderr)
        ended = min(len(outputs), len(errors))  # a case has ended once it ended on both streams
        for case, (stdout, status), (stderr, _) in zip(pending[:ended], outputs, errors):
            results.append(subprocess.CompletedProcess([str(probe), *case], status, stdout, stderr))
        if ended < len(pending):
            # The probe ended inside this case: that is the case's outcome.
            stdout = outputs[ended][0] if len(outputs) > ended else rest
            stderr = errors[ended][0] if len(errors) > ended else error_rest
            status = done.returncode if done.returncode != 0 else 2
            results.append(subprocess.CompletedProcess([str(probe), *pending[ended]], status, stdout, stderr))
        elif done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)
    return results


def _text(data: bytes) -> str:
    """`data` as subprocess.run(text=True) gives it: the locale's encoding,
    universal line ends."""
    return data.decode(locale.getpreferredencoding(False)).replace("\r\n", "\n").replace("\r", "\n")


def _ended(data: bytearray) -> bool:
    """Whether `data` ends with a whole "@@case-end" line (the probe writes
    nothing after it until it reads the next case)."""
    if not data.endswith(b"\n"):
        return False
    start = data.rfind(b"\n", 0, len(data) - 1) + 1
    return data.startswith(CASE_END.encode(), start)


def _case_output(data: bytearray) -> str:
    """A case's output without its "@@case-end" line."""
    start = data.rfind(b"\n", 0, len(data) - 1) + 1
    return _text(bytes(data[:start]))


class ProbeSession:
    """One probe in its batch mode ("batch /dev/stdin") that is handed its
    cases one at a time: run(case) gives the case's arguments, exit status
    and output as subprocess.run([probe, *case], capture_output=True,
    text=True, timeout=...) of that case alone gives them. A case the probe
    does not end (it crashed) gets the probe's status and what it wrote of
    the case; one that outlives its timeout kills the probe and raises
    subprocess.TimeoutExpired. Either way the next case starts a new
    probe."""

    def __init__(self, probe: os.PathLike):
        self.probe = str(probe)
        self._child = None

    def _start(self):
        self._child = subprocess.Popen([self.probe, "batch", "/dev/stdin"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _end(self):
        """Ends the probe (its input closed, so it returns when the case it
        reads ends) and returns its exit status."""
        child, self._child = self._child, None
        if child is None:
            return None
        for stream in (child.stdin, child.stdout, child.stderr):
            try:
                stream.close()
            except OSError:  # the probe died with unread input in its pipe
                pass
        try:
            return child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            return child.wait()

    close = _end

    def run(self, case: Sequence[str], *, timeout: float, check: bool = False) -> subprocess.CompletedProcess:
        """With `check`, a case that fails raises subprocess.CalledProcessError
        (its output attached), as subprocess.run(check=True) does."""
        done = self._run(case, timeout)
        if check and done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)
        return done

    def _run(self, case: Sequence[str], timeout: float) -> subprocess.CompletedProcess:
        case = [str(a) for a in case]
        if any("\t" in a or "\n" in a for a in case):
            raise ValueError(f"a probe argument holds a tab or a line end: {case}")
        args = [self.probe, *case]
        if self._child is not None and self._child.poll() is not None:
            self._end()  # ended since the last case (killed from outside)
        if self._child is None:
            self._start()
        child = self._child
        try:
            child.stdin.write(("\t".join(case) + "\n").encode())
            child.stdin.flush()
        except BrokenPipeError:  # it ended before reading the case
            pass
        streams = {child.stdout.fileno(): bytearray(), child.stderr.fileno(): bytearray()}
        out, err = streams.values()
        open_streams = set(streams)
        ready = select.poll()
        for fd in open_streams:
            ready.register(fd, select.POLLIN)
        deadline = time.monotonic() + timeout
        while open_streams and not (_ended(out) and _ended(err)):
            left = deadline - time.monotonic()
            events = ready.poll(max(0, int(left * 1000))) if left > 0 else []
            if not events:
                child.kill()
                self._end()
                raise subprocess.TimeoutExpired(args, timeout, output=bytes(out), stderr=bytes(err))
            for fd, _ in events:
                data = os.read(fd, 1 << 16)
                if data:
                    streams[fd] += data
                else:
                    ready.unregister(fd)
                    open_streams.discard(fd)
        if _ended(out) and _ended(err):
            status = int(bytes(out[out.rfind(b"\n", 0, len(out) - 1) + 1:]).decode()[len(CASE_END):])
            return subprocess.CompletedProcess(args, status, _case_output(out), _case_output(err))
        # The probe ended inside this case: that is the case's outcome.
        status = self._end()
        stdout, stderr = (_case_output(data) if _ended(data) else _text(bytes(data)) for data in (out, err))
        return subprocess.CompletedProcess(args, status if status != 0 else 2, stdout, stderr)

    def run_checked(self, case: Sequence[str], *, timeout: float) -> subprocess.CompletedProcess:
        """run, passing the case's output on to this process's streams (as
        the module's run_checked leaves the probe's) and raising
        subprocess.CalledProcessError when the case fails."""
        done = self.run(case, timeout=timeout)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        if done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)
        return done


_sessions: dict = {}


def session(probe: os.PathLike) -> ProbeSession:
    """This process's session of `probe` (made on first use, ended when the
    process exits)."""
    key = (str(probe), os.getpid())  # a forked child makes its own
    if key not in _sessions:
        _sessions[key] = ProbeSession(probe)
    return _sessions[key]


@atexit.register
def _end_sessions():
    for key, probe_session in _sessions.items():
        if key[1] == os.getpid():
            probe_session.close()
