"""Test-side C libraries compiled once a test run, not once a process.

The generator compiles the native kernels of many artifacts with the system
compiler, several seconds for each of the larger ones (the g g > g g rows),
and pytest's workers each built the same libraries again. A library is kept
in one folder (c_library_folder()) by the SHA-256 of the compiler's identity
(its resolved path and version line), the options and the C text, so that a
worker, a later run, a C++ test (tests/support/c_library.hpp keys and
compiles them the same way) or the sanitizer build's tests that compile the
same text with the same compiler take the bytes instead. The text is
compiled under one file name whatever the caller names the library, so that
the bytes depend on nothing else, and under a lock of the key's own: a
process that wants a library another is compiling waits for it instead of
compiling it again. Where the compiler cache (ccache) is installed the
compile goes through it, so that a fresh build folder on a machine that
compiled the text before takes the object from there; linking it into the
library is a small part of the time. Without a cache folder, or when the
compiler is not found, each call compiles (and fails) as before."""

import fcntl
import hashlib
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


def c_library_folder() -> Optional[Path]:
    """CORVESTA_C_LIBRARY_CACHE when set (scripts/test.sh points the
    sanitizer build's tests at the default build's folder), else
    c-libraries/ under CORVESTA_TEST_TMP, else under
    CORVESTA_BUILD_DIR/test-tmp; None without any."""
    if os.environ.get("CORVESTA_C_LIBRARY_CACHE"):
        return Path(os.environ["CORVESTA_C_LIBRARY_CACHE"])
    root = os.environ.get("CORVESTA_TEST_TMP")
    if not root and os.environ.get("CORVESTA_BUILD_DIR"):
        root = os.path.join(os.environ["CORVESTA_BUILD_DIR"], "test-tmp")
    return Path(root, "c-libraries") if root else None


def library_key(identity: str, options: List[str], source: str) -> str:
    """The name a library is kept under (c_library.hpp's library_key)."""
    text = "corvesta test C library 2\n" + identity + "\n" + " ".join(options) + "\n" + source
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _compile(compiler: str, options: List[str], source: str, name: str) -> bytes:
    with tempfile.TemporaryDirectory() as work:
        c_path, so_path = Path(work, f"{name}.c"), Path(work, f"{name}.so")
        c_path.write_text(source, encoding="utf-8")
        subprocess.run([compiler, *options, "-o", str(so_path), str(c_path)], check=True)
        return so_path.read_bytes()


# The one file name every kept library is compiled under.
KEPT_STEM = "library"


def _compile_kept(compiler: str, options: List[str], source: str) -> bytes:
    """`source` compiled as KEPT_STEM.c; through the compiler cache when
    there is one (the object cached, then linked alone), in a folder of its
    own as the working directory, so that no path of it reaches the cache's
    key. The build's own statistics log (scripts/compiler_cache.sh) does not
    count these."""
    ccache = shutil.which("ccache")
    if ccache is None or "-shared" not in options:
        return _compile(compiler, options, source, KEPT_STEM)
    compile_options = [o for o in options if o != "-shared"]
    environment = {k: v for k, v in os.environ.items() if k != "CCACHE_STATSLOG"}
    with tempfile.TemporaryDirectory() as work:
        Path(work, f"{KEPT_STEM}.c").write_text(source, encoding="utf-8")
        subprocess.run([ccache, compiler, *compile_options, "-c", f"{KEPT_STEM}.c", "-o", f"{KEPT_STEM}.o"],
                       check=True, cwd=work, env=environment)
        subprocess.run([compiler, *options, "-o", f"{KEPT_STEM}.so", f"{KEPT_STEM}.o"], check=True, cwd=work)
        return Path(work, f"{KEPT_STEM}.so").read_bytes()


def _write_whole(path: Path, data: bytes) -> None:
    # Written under a name of its own, then renamed: a reader never sees a part.
    fd, partial = tempfile.mkstemp(dir=path.parent, suffix=".partial")
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    os.replace(partial, path)


def compiled_library(compiler: str, options: List[str], source: str, name: str) -> bytes:
    """The bytes of `source` compiled by `compiler` with `options` as the
    shared library NAME.so (from NAME.c); raises as subprocess.run(check=True)
    does when the compile fails."""
    identity = _identity(compiler)
    folder = c_library_folder()
    if identity is None or folder is None:
        return _compile(compiler, options, source, name)
    key = library_key(identity, options, source)
    if key in _LIBRARIES:
        return _LIBRARIES[key]
    stored = folder / f"{key}.so"
    if not stored.is_file():
        folder.mkdir(parents=True, exist_ok=True)
        with open(folder / f"{key}.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not stored.is_file():
                _write_whole(stored, _compile_kept(compiler, options, source))
    library = stored.read_bytes()
    _LIBRARIES[key] = library
    return library


# A file path a library holds, written into its compiled bytes instead of its
# C text: a library whose constructor names a file of the test's own folder
# was a text of its own for every test and worker, compiled for real each
# run (some eight compiles, a second each), where the text with the slot is
# compiled once and kept. The slot is a fixed-size array that holds the
# placeholder, NUL-padded; the path replaces it, NUL-padded to the same size,
# so that nothing else in the library moves.
PATH_SLOT_SIZE = 1024
PATH_SLOT = "@@corvesta test library path@@"


def path_slot(name: str) -> str:
    """C text declaring the array `name` that fill_path_slot fills."""
    return f'static const char {name}[{PATH_SLOT_SIZE}] = "{PATH_SLOT}";\n'


def _c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def fill_path_slot(source: str, library: bytes, path: os.PathLike) -> tuple:
    """(`source`, `library`) with the path slot holding `path`: in the text as
    the array's initializer, in the compiled bytes in place of the
    placeholder, as compiling the text would give it."""
    text = os.fspath(path)
    value = text.encode("utf-8")
    if len(value) >= PATH_SLOT_SIZE or b"\0" in value or any(ch < " " for ch in text):
        raise ValueError(f"a path a library holds fits {PATH_SLOT_SIZE - 1} printable bytes: {text!r}")
    slot = PATH_SLOT.encode() + bytes(PATH_SLOT_SIZE - len(PATH_SLOT))
    if library.count(slot) != 1:
        raise ValueError("the compiled library does not hold its path slot exactly once")
    filled = library.replace(slot, value + bytes(PATH_SLOT_SIZE - len(value)))
    return source.replace(_c_string(PATH_SLOT), _c_string(text)), filled


def load_marker_source() -> str:
    """C text whose constructor creates the file at the path slot
    "load_marker" when the library is loaded: whether a refused artifact's
    code ever ran."""
    return ("#include <stdio.h>\n" + path_slot("load_marker") +
            "__attribute__((constructor)) static void mark_loaded(void) {\n"
            '  FILE* f = fopen(load_marker, "w");\n  if (f) fclose(f);\n}\n')
