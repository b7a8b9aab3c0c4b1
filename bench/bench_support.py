"""Small helpers shared by the Python benchmarks."""

import subprocess
from pathlib import Path


def status_kib(field):
    """A memory field of this process's /proc status ("VmHWM", "VmRSS", ...)
    in KiB, 0 where the system has none."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def mhv_gluon_helicity(n):
    """An MHV helicity of n gluons as the on-the-fly lane labels it: incoming
    labels are physical helicities, crossed to outgoing ones, so all "+1"
    is two negative and n - 2 positive outgoing helicities."""
    return "h:" + ",".join(["+1"] * n)


def callgrind_instructions(cmd, out, timeout=3600):
    """Instructions `cmd` executes under callgrind (the output's "summary:"
    or "totals:" line), written to the file `out`; None where valgrind is
    missing, times out or the command fails."""
    try:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + list(cmd),
                              capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0 or not Path(out).exists():
        return None
    for line in Path(out).read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    return None
