"""What every shipped library asks of the system that loads it."""

import os
import re
import subprocess

import pytest

from conftest import DIST

LIBRARIES = sorted(DIST.glob("*.so"))
MAX_GLIBC = (2, 36)


def tool(*args):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(args, capture_output=True, text=True, check=True, env=env).stdout


def module_name(lib):
    return lib.name.split(".", 1)[0]


def test_dist_holds_both_modules_for_both_interpreters():
    names = {lib.name for lib in LIBRARIES}
    for module in ("clipgate", "_sealmark"):
        for tag in ("cpython-313", "cpython-314"):
            assert any(n.startswith(f"{module}.{tag}-") for n in names), (module, tag, names)


@pytest.mark.parametrize("lib", LIBRARIES, ids=lambda p: p.name)
def test_needs_libc_and_at_most_libm(lib):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", tool("readelf", "-d", "-W", lib))
    assert "libc.so.6" in needed
    assert set(needed) <= {"libc.so.6", "libm.so.6"}, needed


@pytest.mark.parametrize("lib", LIBRARIES, ids=lambda p: p.name)
def test_exports_only_its_init_function(lib):
    defined = [line.split()[-1] for line in tool("nm", "-D", "--defined-only", lib).splitlines()
               if line.strip()]
    assert defined == [f"PyInit_{module_name(lib)}"]


@pytest.mark.parametrize("lib", LIBRARIES, ids=lambda p: p.name)
def test_glibc_symbol_versions_are_old_enough(lib):
    out = tool("readelf", "-V", "-W", lib)
    needs = out[out.index(".gnu.version_r"):] if ".gnu.version_r" in out else ""
    files = set(re.findall(r"File: (\S+)", needs))
    assert files <= {"libc.so.6", "libm.so.6"}, files
    versions = [tuple(map(int, v.split("."))) for v in re.findall(r"Name: GLIBC_([0-9.]+)", needs)]
    assert versions, "a library that calls libc names its symbol versions"
    assert max(versions) <= MAX_GLIBC, max(versions)
