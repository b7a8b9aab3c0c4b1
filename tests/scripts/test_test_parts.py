"""Test executables of several ctest tests (corvesta_gtest PARTS): every test
of such an executable runs in exactly one of its ctest tests, and a part list
that leaves a test out, or names a part the executable lacks, fails the run."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

BUILD = os.environ.get("CORVESTA_BUILD_DIR")
pytestmark = pytest.mark.skipif(not BUILD or shutil.which("ctest") is None,
                                reason="needs the build folder (CORVESTA_BUILD_DIR) and ctest")


def environment_of(test):
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            return dict(entry.split("=", 1) for entry in prop["value"])
    return {}


def part_executables():
    """{executable: (CORVESTA_TEST_PARTS, {ctest test: its part})} over the build's ctest tests."""
    shown = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"], capture_output=True, text=True,
                           check=True)
    found = {}
    for test in json.loads(shown.stdout)["tests"]:
        env = environment_of(test)
        if "CORVESTA_TEST_PARTS" in env and test.get("command"):
            listing, parts = found.setdefault(test["command"][0], (env["CORVESTA_TEST_PARTS"], {}))
            assert env["CORVESTA_TEST_PARTS"] == listing, f"{test['name']}: another part list for the same executable"
            parts[test["name"]] = env.get("CORVESTA_TEST_PART")
    return {exe: value for exe, value in found.items() if pathlib.Path(exe).exists()}


def run(exe, *args, **env):
    base = {k: v for k, v in os.environ.items() if not k.startswith(("CORVESTA_TEST_PART", "GTEST_"))}
    return subprocess.run([exe, *args], capture_output=True, text=True, env={**base, **env}, timeout=60)


def listed(exe, *args, **env):
    """The full names --gtest_list_tests prints."""
    done = run(exe, "--gtest_list_tests", *args, **env)
    assert done.returncode == 0, done.stderr
    names, suite = [], None
    for line in done.stdout.splitlines():
        text = line.split("  #", 1)[0].rstrip()
        if not text:
            continue
        if line.startswith(" "):
            names.append(suite + text.strip())
        else:
            suite = text
    return names


EXECUTABLES = part_executables() if BUILD and shutil.which("ctest") else {}


def test_the_build_has_executables_of_several_parts():
    assert EXECUTABLES, "no ctest test runs a part of an executable"


@pytest.mark.parametrize("exe", sorted(EXECUTABLES), ids=lambda exe: pathlib.Path(exe).name)
def test_each_test_runs_in_exactly_one_part(exe):
    listing, tests = EXECUTABLES[exe]
    declared = [entry.split(":", 1)[0] for entry in listing.split()]
    # Every declared part is a ctest test of its own name, and no other.
    assert sorted(declared) == sorted(tests)
    assert all(test == part for test, part in tests.items())
    everything = listed(exe)
    assert len(everything) == len(set(everything))
    seen = {}
    for part in declared:
        names = listed(exe, CORVESTA_TEST_PARTS=listing, CORVESTA_TEST_PART=part)
        assert names, f"part {part} lists no test"
        for name in names:
            assert name not in seen, f"{name} runs in {seen.get(name)} and {part}"
            seen[name] = part
    assert sorted(seen) == sorted(everything)


def some_executable():
    if not EXECUTABLES:
        pytest.skip("no executable of several parts built")
    exe = min(EXECUTABLES, key=lambda e: (len(EXECUTABLES[e][0].split()), e))
    return exe, EXECUTABLES[exe][0]


def test_a_part_runs_within_the_filter_it_is_given():
    exe, listing = some_executable()
    first, second = (entry.split(":", 1)[0] for entry in listing.split()[:2])
    mine = listed(exe, CORVESTA_TEST_PARTS=listing, CORVESTA_TEST_PART=first)
    other = listed(exe, CORVESTA_TEST_PARTS=listing, CORVESTA_TEST_PART=second)
    parts = {"CORVESTA_TEST_PARTS": listing, "CORVESTA_TEST_PART": first}
    assert listed(exe, f"--gtest_filter={mine[0]}", **parts) == [mine[0]]
    assert listed(exe, f"--gtest_filter={other[0]}", **parts) == []
    assert listed(exe, f"--gtest_filter=-{mine[0]}", **parts) == mine[1:]
    # The given filter may come from the environment too (ctest's shards).
    assert listed(exe, GTEST_FILTER=f"{mine[-1]}:{other[0]}", **parts) == [mine[-1]]


@pytest.mark.parametrize("case", ["part dropped", "unknown part", "foreign source", "part alone", "list alone",
                                  "empty source"])
def test_a_part_list_that_does_not_match_fails_the_run(case):
    exe, listing = some_executable()
    entries = listing.split()
    first = entries[0].split(":", 1)[0]
    env = {
        "part dropped": {"CORVESTA_TEST_PARTS": " ".join(entries[1:]), "CORVESTA_TEST_PART": entries[1].split(":")[0]},
        "unknown part": {"CORVESTA_TEST_PARTS": listing, "CORVESTA_TEST_PART": "no_such_part"},
        "foreign source": {"CORVESTA_TEST_PARTS": listing + " extra:tests/none_test.cpp", "CORVESTA_TEST_PART": "extra"},
        "part alone": {"CORVESTA_TEST_PART": first},
        "list alone": {"CORVESTA_TEST_PARTS": listing},
        "empty source": {"CORVESTA_TEST_PARTS": listing.replace(":", ":,", 1), "CORVESTA_TEST_PART": first},
    }[case]
    done = run(exe, "--gtest_list_tests", **env)
    assert done.returncode != 0
    assert done.stdout == ""
