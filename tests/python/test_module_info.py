import re

import pyvorantel._corvesta as c


def test_information_functions():
    assert c.abi_version() == 1 and type(c.abi_version()) is int
    assert c.package_version() == "1.0.0"
    digest = c.native_build_inputs_sha256()
    assert re.fullmatch(r"[0-9a-f]{64}", digest)
    assert digest == c.native_build_inputs_sha256()
