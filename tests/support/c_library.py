"""Test-side C libraries compiled once a test run, not once a process.

The generator compiles the native kernels of many artifacts with the system
compiler, several seconds for each of the larger ones (the g g > g g rows),
and pytest's workers each built the same libraries again. A library is kept
under the build folder (CORVESTA_TEST_TMP, else CORVESTA_BUILD_DIR/test-tmp)
by the SHA-256 of the compiler's identity (its resolved path and version
line), the options, the file name and the C text, so that a worker, a later
run or a C++ test that compiles the same text with the same compiler takes
the bytes instead. Without a build folder, or when the compiler is not
found, each call compiles (and fails) as before."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Dict, List, Optional

_IDENTITIES: Dict[str, Optional[str]] = {}
_LIBRARIES: Dict[str, bytes] = {}


def _identity(compiler: str) -> Optional[str]:
    if compiler not in _IDENTITIES:
        path = shutil.which(compiler)
        identity = None
        if path is not None:
            done = subprocess.run([path, "--version"], capture_output=True, text=True)
            if done.returncode == 0 and done.stdout:
                identity = os.path.realpath(path) + "\n" + done.stdout.splitlines()[0]
        _IDENTITIES[compiler] = identity
    return _IDENTITIES[compiler]


def _cache_folder() -> Optional[Path]:
    root = os.environ.get("CORVESTA_TEST_TMP")
    if not root and os.environ.get("CORVESTA_BUILD_DIR"):
        root = os.path.join(os.environ["CORVESTA_BUILD_DIR"], "test-tmp")
    return Path(root, "c-libraries") if root else None


def _compile(compiler: str, options: List[str], source: str, name: str) -> bytes:
    with tempfile.TemporaryDirectory() as work:
        c_path, so_path = Path(work, f"{name}.c"), Path(work, f"{name}.so")
        c_path.write_text(source, encoding="utf-8")
        subprocess.run([compiler, *options, "-o", str(so_path), str(c_path)], check=True)
        return so_path.read_bytes()


def compiled_library(compiler: str, options: List[str], source: str, name: str) -> bytes:
    """The bytes of `source` compiled by `compiler` with `options` as the
    shared library NAME.so (from NAME.c); raises as subprocess.run(check=True)
    does when the compile fails."""
    identity = _identity(compiler)
    folder = _cache_folder()
    if identity is None or folder is None:
        return _compile(compiler, options, source, name)
    key = hashlib.sha256(json.dumps([identity, options, name, source]).encode()).hexdigest()
    if key in _LIBRARIES:
        return _LIBRARIES[key]
    stored = folder / f"{key}.so"
    if stored.is_file():
        library = stored.read_bytes()
    else:
        library = _compile(compiler, options, source, name)
        folder.mkdir(parents=True, exist_ok=True)
        # Written whole under a name of its own, then renamed: a worker
        # reading the library never sees a part of it.
        fd, partial = tempfile.mkstemp(dir=folder, suffix=".partial")
        with os.fdopen(fd, "wb") as out:
            out.write(library)
        os.replace(partial, stored)
    _LIBRARIES[key] = library
    return library
