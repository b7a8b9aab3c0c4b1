"""The compiler-cache settings that the build and test commands source."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "compiler_cache.sh"


def sourced(commands, cwd, **env):
    """Runs `commands` in bash after sourcing the script; returns stdout."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_") and k != "ROOT"}
    environment.update(env)
    done = subprocess.run(["bash", "-c", f'source "{SCRIPT}" && {commands}'], cwd=cwd, env=environment,
                          capture_output=True, text=True, check=True)
    return done.stdout


@pytest.mark.parametrize("given", [None, "/some/checkout"])
def test_base_directory_is_the_checkout_root(tmp_path, given):
    extra = {} if given is None else {"ROOT": given}
    out = sourced('echo "$CCACHE_BASEDIR|$CCACHE_NOHASHDIR"', tmp_path, **extra)
    assert out.strip() == f"{given or ROOT}|1"
