"""What every shipped library asks of the system that loads it, per target: the machine and the
libc its suffix names, the libc it links, the one symbol it exports, and for glibc the newest
symbol version it needs. Read with readelf, which reads the ELF of any machine."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import DIST, TARGETS

LIBRARIES = sorted(DIST.glob("*.so"))
MAX_GLIBC = (2, 36)
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}
MODULES = ("clipgate", "_sealmark")
INTERPRETERS = ("cpython-313", "cpython-314")


def tool(*args):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(args, capture_output=True, text=True, check=True, env=env).stdout


def module_name(lib):
    return lib.name.split(".", 1)[0]


def target_of(lib):
    """The target that a library's suffix names: clipgate.cpython-313-aarch64-linux-musl.so."""
    tag = lib.name.split(".")[1]
    match = re.fullmatch(r"cpython-3\d+-(\w+-linux-(?:gnu|musl))", tag)
    assert match, f"{lib.name}: the suffix names no target"
    return match.group(1)


def needed(lib):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", tool("readelf", "-d", "-W", lib))


def version_needs(lib):
    """(file, version) pairs of the library's .gnu.version_r: what it needs of glibc."""
    out = tool("readelf", "-V", "-W", lib)
    if ".gnu.version_r" not in out:
        return []
    pairs, file = [], None
    for line in out[out.index(".gnu.version_r"):].splitlines():
        if m := re.search(r"File: (\S+)", line):
            file = m.group(1)
        elif m := re.search(r"Name: (\S+)", line):
            pairs.append((file, m.group(1)))
    return pairs


def machine(lib):
    return re.search(r"Machine:\s+(.+)", tool("readelf", "-h", "-W", lib)).group(1).strip()


def libc(lib):
    """The libc a library was linked against, told from the library alone: glibc's loader would
    refuse a musl one for its libc.so, but musl's maps libc.so.6 to itself and ignores symbol
    versions, so a glibc library under a musl name would load there and fail later."""
    links, versions = set(needed(lib)), version_needs(lib)
    if "libc.so.6" in links and any(v.startswith("GLIBC_") for _, v in versions):
        return "gnu"
    if links == {"libc.so"} and not versions:
        return "musl"
    return f"unknown (NEEDED {sorted(links)}, versions {versions})"


def by_target(libc_name):
    return [lib for lib in LIBRARIES if target_of(lib).endswith(f"-linux-{libc_name}")]


def test_dist_holds_both_modules_for_both_interpreters_of_every_target():
    names = {lib.name for lib in LIBRARIES}
    want = {f"{module}.{interpreter}-{target}.so"
            for module in MODULES for interpreter in INTERPRETERS for target in TARGETS}
    assert want <= names, sorted(want - names)


@pytest.mark.parametrize("lib", LIBRARIES, ids=lambda p: p.name)
def test_suffix_names_the_machine_and_libc_of_the_library(lib):
    arch, _, libc_name = target_of(lib).split("-")
    assert (machine(lib), libc(lib)) == (MACHINES[arch], libc_name)


@pytest.mark.parametrize("lib", by_target("gnu"), ids=lambda p: p.name)
def test_needs_libc_and_at_most_libm(lib):
    links = needed(lib)
    assert "libc.so.6" in links
    assert set(links) <= {"libc.so.6", "libm.so.6"}, links


@pytest.mark.parametrize("lib", by_target("musl"), ids=lambda p: p.name)
def test_musl_library_needs_libc_only(lib):
    # musl's libc.so is the whole C library, libm included
    assert needed(lib) == ["libc.so"]


@pytest.mark.parametrize("lib", LIBRARIES, ids=lambda p: p.name)
def test_exports_only_its_init_function(lib):
    defined = []
    for line in tool("readelf", "--dyn-syms", "-W", lib).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) == 8 and fields[0][:-1].isdigit() and fields[6] != "UND":
            defined.append(fields[7])
    assert defined == [f"PyInit_{module_name(lib)}"]


@pytest.mark.parametrize("lib", by_target("gnu"), ids=lambda p: p.name)
def test_glibc_symbol_versions_are_old_enough(lib):
    pairs = version_needs(lib)
    files = {file for file, _ in pairs}
    assert files <= {"libc.so.6", "libm.so.6"}, files
    versions = [tuple(map(int, v[len("GLIBC_"):].split("."))) for _, v in pairs if v.startswith("GLIBC_")]
    assert versions, "a library that calls libc names its symbol versions"
    assert max(versions) <= MAX_GLIBC, max(versions)


@pytest.mark.parametrize("target", [t for t in TARGETS if t.endswith("-linux-gnu")])
def test_a_glibc_library_renamed_for_musl_is_told_apart(tmp_path, target):
    lib = DIST / f"clipgate.cpython-313-{target}.so"
    renamed = tmp_path / lib.name.replace("-linux-gnu.so", "-linux-musl.so")
    shutil.copy2(lib, renamed)
    assert libc(renamed) == "gnu"
    assert target_of(renamed).endswith("-musl")
