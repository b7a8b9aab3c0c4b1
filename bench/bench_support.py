"""Small helpers shared by the Python benchmarks."""

from pathlib import Path


def status_kib(field):
    """A memory field of this process's /proc status ("VmHWM", "VmRSS", ...)
    in KiB, 0 where the system has none."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0
