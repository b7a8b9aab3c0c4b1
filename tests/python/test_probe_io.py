"""The probe helpers of tests/support/probe_io.py: run_checked ends as
subprocess.run(check=True, timeout=...) does, on every outcome, and
write_new replaces a file instead of rewriting it in place."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.support.probe_io import run_checked, vacated, write_new  # noqa: E402


def outcome(call):
    """What a call ends with: its return code, or the exception's kind and
    the fields a caller reads (subprocess.run's TimeoutExpired carries the
    time that was left of its wait, not the timeout given)."""
    try:
        done = call()
    except subprocess.CalledProcessError as error:
        return ("CalledProcessError", error.returncode, list(error.cmd))
    except subprocess.TimeoutExpired as error:
        return ("TimeoutExpired", list(error.cmd))
    return ("done", done.returncode, list(done.args))


@pytest.mark.parametrize("script, timeout", [
    ("exit 0", 30),
    ("exit 3", 30),
    ("kill -9 $$", 30),
    ("sleep 30", 0.2),
], ids=["success", "failure", "killed", "timeout"])
def test_run_checked_ends_as_subprocess_run_does(script, timeout):
    args = ["/bin/sh", "-c", script]
    want = outcome(lambda: subprocess.run(args, check=True, timeout=timeout))
    assert outcome(lambda: run_checked(args, timeout=timeout)) == want


def test_a_timed_out_child_is_killed_and_reaped(tmp_path):
    pid_file = tmp_path / "pid"
    with pytest.raises(subprocess.TimeoutExpired):
        run_checked(["/bin/sh", "-c", f'echo $$ > "{pid_file}"; exec sleep 30'], timeout=0.5)
    pid = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):  # neither running nor a zombie left to reap
        os.kill(pid, 0)


def test_write_new_replaces_the_file_and_vacated_removes_it(tmp_path):
    path = tmp_path / "in.bin"
    path.write_bytes(b"old bytes")
    kept = tmp_path / "kept.bin"
    os.link(path, kept)  # a second name of the old file
    assert write_new(path, b"new") == path
    assert path.read_bytes() == b"new"
    # The old file was not rewritten in place: its other name still holds it.
    assert kept.read_bytes() == b"old bytes"
    assert vacated(path) == path and not path.exists()
    assert vacated(path) == path  # nothing there is no error
