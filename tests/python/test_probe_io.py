"""The probe helpers of tests/support/probe_io.py: run_checked ends as
subprocess.run(check=True, timeout=...) does, on every outcome, write_new
replaces a file instead of rewriting it in place, and run_cases gives each
case of a batch what a run of that case alone gives, a crash included, and so does a session's run of each case."""

import os
import subprocess
from pathlib import Path

import pytest

from tests.support.probe_io import ProbeSession, run_cases, run_checked, session, vacated, write_new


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


# A probe with the batch mode of the build's probes, in the shell (quick to
# start): "say TEXT" prints TEXT on both streams, "fail N" prints and exits
# N, "crash" kills itself half-way through its output, "hang" sleeps.
FAKE_PROBE = r"""#!/bin/sh
run() {
  case "$1" in
    say) echo "$2"; echo "err $2" >&2; return 0 ;;
    fail) echo failing; echo "failing on stderr" >&2; return "$2" ;;
    crash) echo half; echo "half on stderr" >&2; kill -9 $$ ;;
    hang) sleep 30 ;;
  esac
  return 2
}
if [ "$1" = batch ]; then
  tab=$(printf '\t')
  while IFS="$tab" read -r first second; do
    run "$first" "$second"
    status=$?
    echo "@@case-end $status"
    echo "@@case-end $status" >&2
  done < "$2"
  exit 0
fi
run "$@"
"""


def test_run_cases_gives_each_case_its_own_run(tmp_path):
    probe = tmp_path / "probe"
    probe.write_text(FAKE_PROBE)
    probe.chmod(0o755)
    cases = [["say", "one"], ["fail", "3"], ["say", "two words"], ["crash"], ["say", "after"], ["crash"],
             ["crash"], ["fail", "1"]]
    alone = [subprocess.run([str(probe), *case], capture_output=True, text=True) for case in cases]
    batched = run_cases(probe, cases, tmp_path, timeout=60)
    assert [(r.args, r.returncode, r.stdout, r.stderr) for r in batched] == \
        [(a.args, a.returncode, a.stdout, a.stderr) for a in alone]
    assert [r.returncode for r in batched] == [0, 3, 0, -9, 0, -9, -9, 1]
    with pytest.raises(ValueError):
        run_cases(probe, [["say", "a\tb"]], tmp_path, timeout=60)


def test_a_session_gives_each_case_its_own_run_and_outlives_a_crash(tmp_path):
    """One probe serves the cases until one crashes or times out; that case
    alone gets the outcome of its run, and the next case starts a new
    probe."""
    probe = tmp_path / "probe"
    probe.write_text(FAKE_PROBE)
    probe.chmod(0o755)
    cases = [["say", "one"], ["fail", "3"], ["crash"], ["say", "after"], ["say", "again"], ["crash"],
             ["crash"], ["fail", "1"]]
    alone = [subprocess.run([str(probe), *case], capture_output=True, text=True) for case in cases]
    served = ProbeSession(probe)
    pids = []
    try:
        for case, want in zip(cases, alone):
            got = served.run(case, timeout=60)
            assert (got.args, got.returncode, got.stdout, got.stderr) == \
                (want.args, want.returncode, want.stdout, want.stderr), case
            pids.append(served._child.pid if served._child is not None else None)
        # The probe of "say after" serves "say again"; each crash ended its probe.
        assert pids[2] is None and pids[3] == pids[4] and pids[5] is None and pids[6] is None
        assert pids[0] == pids[1] != pids[3]
        with pytest.raises(subprocess.TimeoutExpired):
            served.run(["hang"], timeout=0.3)
        assert served._child is None
        assert served.run(["say", "late"], timeout=60).stdout == "late\n"
        with pytest.raises(subprocess.CalledProcessError) as failed:
            served.run(["fail", "3"], timeout=60, check=True)
        assert (failed.value.returncode, failed.value.stdout) == (3, "failing\n")
        with pytest.raises(ValueError):
            served.run(["say", "a\tb"], timeout=60)
    finally:
        served.close()
    assert served._child is None
    assert session(probe) is session(probe)


BUILD = os.environ.get("CORVESTA_BUILD_DIR")
BUILD_PROBES = {
    "direct_plan_probe": ("recurrence/direct_plan", [["digests"], ["decode", "{tmp}/missing.bin"], ["digests"]]),
    "helicity_dispatch_probe": ("recurrence/direct_helicity_dispatch",
                                [["publish", "{tmp}/{road}-a.bin"], ["decode", "{tmp}/{road}-a.bin"],
                                 ["decode", "{tmp}/missing.bin"], ["recode", "{tmp}/{road}-a.bin", "{tmp}/{road}-b.bin"],
                                 ["decode", "{tmp}/{road}-b.bin"], ["publish"]]),
}


@pytest.mark.parametrize("name", sorted(BUILD_PROBES))
def test_a_build_probe_in_a_session_runs_each_case_as_alone(tmp_path, name):
    """A probe of the build in its batch mode gives each case, a refused
    or malformed one between, the status, output and written bytes of that
    case run alone."""
    folder, cases = BUILD_PROBES[name]
    probe = Path(BUILD or "", "tests", "core", folder, name)
    if not BUILD or not probe.exists():
        pytest.skip(f"{name} not built")
    served = ProbeSession(probe)
    try:
        for case in cases:
            outcomes = []
            for road in ("session", "alone"):
                args = [a.format(tmp=tmp_path, road=road) for a in case]
                if road == "session":
                    done = served.run(args, timeout=60)
                else:
                    done = subprocess.run([str(probe), *args], capture_output=True, text=True, timeout=60)
                written = [Path(a).read_bytes() for a in args[1:] if f"/{road}-" in a and Path(a).exists()]
                outcomes.append((done.returncode, done.stdout.replace(road, "*"), done.stderr, written))
            assert outcomes[0] == outcomes[1], case
    finally:
        served.close()
