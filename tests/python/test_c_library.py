"""The path slot of tests/support/c_library.py: a library compiled once with
the slot, then filled with a path, behaves as the library compiled from the
filled text would (its constructor creates that file), and a path or a
library the slot cannot hold is refused."""

import ctypes
import shutil

import pytest

from tests.support.c_library import (PATH_SLOT_SIZE, _compile, compiled_library, fill_path_slot,
                                     load_marker_source)

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")

OPTIONS = ["-O2", "-fPIC", "-shared"]


def test_one_compiled_library_filled_with_each_path_creates_that_file(tmp_path):
    source = load_marker_source()
    library = compiled_library("cc", OPTIONS, source, "marker")
    for name in ("first", 'a "quoted" \\ name'):
        marker = tmp_path / name / "loaded"
        marker.parent.mkdir()
        text, filled = fill_path_slot(source, library, marker)
        assert len(filled) == len(library) and filled != library
        assert filled == fill_path_slot(source, library, str(marker))[1]
        # The text as declared compiles to a library that marks the same file.
        for kind, data in (("filled", filled), ("compiled", _compile("cc", OPTIONS, text, "marker"))):
            so = tmp_path / name / f"{kind}.so"
            so.write_bytes(data)
            ctypes.CDLL(str(so))
            assert marker.exists(), kind
            marker.unlink()


def test_a_path_or_library_the_slot_cannot_hold_is_refused(tmp_path):
    source = load_marker_source()
    library = compiled_library("cc", OPTIONS, source, "marker")
    for path in ("x" * PATH_SLOT_SIZE, "a\nb", "a\0b"):
        with pytest.raises(ValueError, match="printable bytes"):
            fill_path_slot(source, library, path)
    with pytest.raises(ValueError, match="exactly once"):
        fill_path_slot(source, compiled_library("cc", OPTIONS, "int f(void) { return 1; }\n", "plain"), tmp_path)
    with pytest.raises(ValueError, match="exactly once"):
        fill_path_slot(source, library + library, tmp_path)
