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


@pytest.mark.skipif(shutil.which("ccache") is None or shutil.which("g++") is None, reason="needs ccache and g++")
def test_report_counts_this_commands_compilations_alone(tmp_path):
    # Another build sharing the cache meanwhile (its own process, not this
    # command's) must not enter this command's hit rate.
    for name in ("a", "b"):
        (tmp_path / f"{name}.cpp").write_text(f"int {name}() {{ return 1; }}\n")
    commands = ("compiler_cache_count && ccache g++ -c a.cpp -o a1.o && ccache g++ -c a.cpp -o a2.o && "
                "env -u CCACHE_STATSLOG ccache g++ -c b.cpp -o b.o && "
                "env -u CCACHE_STATSLOG ccache g++ -c b.cpp -o b2.o && compiler_cache_report")
    out = sourced(commands, tmp_path, CCACHE_DIR=str(tmp_path / "cache"), ROOT=str(tmp_path), TMPDIR=str(tmp_path))
    assert out.strip().splitlines()[-1] == "== compiler cache: 1 of 2 compilations hit (50%)"
    assert not list(tmp_path.glob("corvesta-ccache-stats.*")), "the report leaves its log behind"


def test_sourcing_alone_leaves_no_file(tmp_path):
    sourced("true", tmp_path, TMPDIR=str(tmp_path))
    assert list(tmp_path.iterdir()) == []
