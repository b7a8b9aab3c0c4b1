import inspect
import os
import re
import subprocess
import sys

import pytest

import pyvorantel._corvesta as c

# The names a host report may contain, in byte order.
HOST_CPU_FEATURE_NAMES = [
    "adx", "aes", "avx", "avx2", "avx512bf16", "avx512bitalg", "avx512bw", "avx512cd",
    "avx512dq", "avx512f", "avx512ifma", "avx512vbmi", "avx512vbmi2", "avx512vl",
    "avx512vnni", "avx512vpopcntdq", "bmi1", "bmi2", "cmpxchg16b", "f16c", "fma", "fxsr",
    "gfni", "lzcnt", "movbe", "pclmulqdq", "popcnt", "rdrand", "rdseed", "rtm", "sha", "sse",
    "sse2", "sse3", "sse4.1", "sse4.2", "ssse3", "vaes", "vpclmulqdq", "xsave", "xsavec",
    "xsaveopt", "xsaves",
]

INFO_FUNCTIONS = ["abi_version", "package_version", "native_build_inputs_sha256", "target_info"]


def test_versions():
    assert c.abi_version() == 1 and type(c.abi_version()) is int
    assert c.package_version() == "1.0.0" and type(c.package_version()) is str


def test_build_inputs_digest_is_fixed_lowercase_hex():
    digest = c.native_build_inputs_sha256()
    assert re.fullmatch(r"[0-9a-f]{64}", digest)
    assert digest == c.native_build_inputs_sha256()
    # Another process loading the same build reports the same digest.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    other = subprocess.run(
        [sys.executable, "-c", "import pyvorantel._corvesta as c; print(c.native_build_inputs_sha256())"],
        env=env, capture_output=True, text=True, check=True,
    )
    assert other.stdout.strip() == digest


@pytest.mark.parametrize("name", INFO_FUNCTIONS)
def test_info_functions_take_no_arguments(name):
    function = getattr(c, name)
    assert str(inspect.signature(function)) == "()"
    assert function.__module__ == "pyvorantel._corvesta" and function.__self__ is c
    assert function.__doc__ is None
    with pytest.raises(TypeError):
        function(None)
    with pytest.raises(TypeError):
        function(x=1)


def test_target_info():
    info = c.target_info()
    assert type(info) is c.TargetInfo
    assert info.triple == "x86_64-unknown-linux-gnu"
    features = info.cpu_features
    assert type(features) is list and all(type(f) is str for f in features)
    # A subsequence of the table: in table order, each name once.
    assert features == [n for n in HOST_CPU_FEATURE_NAMES if n in features]
    assert len(set(features)) == len(features)
    assert {"fxsr", "sse", "sse2"} <= set(features)
    assert HOST_CPU_FEATURE_NAMES == sorted(HOST_CPU_FEATURE_NAMES, key=str.encode)


def test_target_info_getters_return_new_objects():
    info = c.target_info()
    assert info.triple is not info.triple
    first, second = info.cpu_features, info.cpu_features
    assert first == second and first is not second
    assert all(a is not b for a, b in zip(first, second) if len(a) > 1)
    first.clear()
    assert info.cpu_features == second
    other = c.target_info()
    assert other is not info and other.cpu_features == second and other.triple == info.triple


def test_target_info_is_an_immutable_value_class():
    info = c.target_info()
    assert c.TargetInfo.__module__ == "pyvorantel._corvesta"
    assert c.TargetInfo.__qualname__ == "TargetInfo" and c.TargetInfo.__bases__ == (object,)
    with pytest.raises(TypeError):
        c.TargetInfo()
    with pytest.raises(TypeError):
        type("Derived", (c.TargetInfo,), {})
    with pytest.raises(AttributeError):
        info.triple = "portable-64le"
    with pytest.raises(AttributeError):
        info.extra = 1
    with pytest.raises(TypeError):
        c.TargetInfo.triple = None
    assert not hasattr(info, "__dict__")
