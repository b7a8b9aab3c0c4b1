"""Runs a test-fixture writer once for every build of the same writer.

    python3 cmake/fixture_cache.py [--input PATH]... OUT_DIR -- COMMAND...

COMMAND writes the fixtures into OUT_DIR. Its output is kept in a folder
of the fixture cache named by the SHA-256 of COMMAND (OUT_DIR left out),
the interpreter's version, NumPy's, and the bytes of each input (a file,
or every Python source below a folder: the whole test-side generator, more
than the build names as the command's dependencies, so that no source the
writer imports is left out of the key); a later build with the same key,
in this checkout or any other, copies that folder instead of running the
writer. The writers are deterministic (their random draws are seeded), so
a copy holds the bytes a run writes. The colour payloads take some 18
processor-seconds to write, and every fresh clone and both builds of the
test command (the default and the sanitizer build) wrote them again.

The cache lies in CORVESTA_FIXTURE_CACHE, else
$XDG_CACHE_HOME/corvesta-fixtures, else ~/.cache/corvesta-fixtures (beside
the compiler cache); it keeps the 24 folders used last.
CORVESTA_FIXTURE_CACHE=off runs the writer every time.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

_KEPT = 24


def _cache_root():
    configured = os.environ.get("CORVESTA_FIXTURE_CACHE")
    if configured:
        return None if configured == "off" else Path(configured)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "corvesta-fixtures"


def _numpy_version():
    try:
        from importlib import metadata

        return metadata.version("numpy")
    except Exception:  # noqa: BLE001 - no NumPy is a key of its own
        return "none"


def _key(out_dir, inputs, command):
    digest = hashlib.sha256()
    for part in [sys.version, _numpy_version()] + [("<out>" if arg == out_dir else arg) for arg in command]:
        digest.update(part.encode() + b"\0")
    for given in inputs:
        given = Path(given)
        files = sorted(given.rglob("*.py")) if given.is_dir() else [given]
        for path in files:
            data = path.read_bytes()
            name = path.relative_to(given) if given.is_dir() else path.name
            digest.update(f"{name}\0{len(data)}\0".encode())
            digest.update(data)
    return digest.hexdigest()[:32]


def _copy(source, target):
    # Plain copies with fresh times: the build compares the outputs' times
    # with the inputs', and a test may not change the cache's files.
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(source, target, copy_function=shutil.copy)


def _prune(root):
    entries = sorted((p for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")),
                     key=lambda p: p.stat().st_mtime, reverse=True)
    for stale in entries[_KEPT:]:
        shutil.rmtree(stale, ignore_errors=True)


def main(argv):
    inputs = []
    rest = argv[1:]
    while len(rest) >= 2 and rest[0] == "--input":
        inputs.append(rest[1])
        rest = rest[2:]
    if len(rest) < 3 or rest[1] != "--":
        sys.exit("usage: fixture_cache.py [--input PATH]... OUT_DIR -- COMMAND...")
    out_dir, command = rest[0], rest[2:]
    root = _cache_root()
    if root is None:
        sys.exit(subprocess.call(command))
    entry = root / _key(out_dir, inputs, command)
    if entry.is_dir():
        _copy(entry, Path(out_dir))
        os.utime(entry)
        return
    # The writer starts from an empty folder, as in a fresh build folder, so
    # that no file an older writer left there is stored with its output.
    shutil.rmtree(out_dir, ignore_errors=True)
    status = subprocess.call(command)
    if status != 0:
        sys.exit(status)
    try:
        root.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=".staging-", dir=root))
        _copy(Path(out_dir), staging / "entry")
        try:
            os.rename(staging / "entry", entry)
        except OSError:
            pass  # another build stored the same key first
        shutil.rmtree(staging, ignore_errors=True)
        _prune(root)
    except OSError as error:  # a cache that cannot be written only costs time
        print(f"fixture cache: not stored ({error})", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
