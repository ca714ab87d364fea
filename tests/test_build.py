"""build/build: the release digest, refused inputs, and a dist that changes whole or not at all."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import DIST, REPO, SUFFIX, make_package, run_build, run_python

DIGEST_MESSAGE = "the panel digest must be 64 lowercase hexadecimal characters"


def snapshot(base):
    """Every file and directory under `base`: name -> (size, mtime_ns)."""
    seen = {}
    for path in sorted(base.rglob("*")):
        st = path.lstat()
        seen[str(path.relative_to(base))] = (st.st_size, st.st_mtime_ns)
    return seen


@pytest.fixture
def dist(tmp_path):
    """tmp_path/out/vellora holding an earlier build and an unrelated file."""
    target = tmp_path / "out" / "vellora"
    target.mkdir(parents=True)
    for lib in DIST.glob("*.so"):
        shutil.copy2(lib, target / lib.name)
    (target / "keep.txt").write_text("not the build's\n")
    return target


@pytest.fixture
def panel(tmp_path):
    path = tmp_path / "vellora-panel.js"
    path.write_bytes(b"(()=>{const p=document.createElement('vellora-panel');})();\n")
    return path


def _mkfifo(tmp_path):
    path = tmp_path / "panel.fifo"
    os.mkfifo(path)
    return [path]


def _empty(tmp_path):
    path = tmp_path / "empty.js"
    path.write_bytes(b"")
    return [path]


def _unreadable_by_mode(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads a file whatever its mode; /proc/self/mem covers the unreadable case")
    path = tmp_path / "locked.js"
    path.write_bytes(b"x")
    path.chmod(0)
    return [path]


BAD_INPUTS = [
    pytest.param(lambda t: [t / "no-such-panel.js"], "no such file", id="missing"),
    pytest.param(lambda t: ["/proc/self/mem"], "cannot be read", id="unreadable-on-read"),
    pytest.param(_unreadable_by_mode, "cannot be read", id="unreadable-by-mode"),
    pytest.param(_empty, "is empty", id="empty"),
    pytest.param(lambda t: [t], "is a directory", id="directory"),
    pytest.param(_mkfifo, "not a regular file", id="fifo"),
    pytest.param(lambda t: [""], "path is empty", id="empty-path"),
    pytest.param(lambda t: _empty(t) * 2, "at most one argument", id="two-arguments"),
]


@pytest.mark.parametrize("make_args, reason", BAD_INPUTS)
def test_bad_input_is_refused_in_one_line_and_dist_stays(tmp_path, dist, make_args, reason):
    args = make_args(tmp_path)
    before = snapshot(dist.parent)
    proc = run_build(*args, env={"VELLORA_DIST": str(dist)})
    assert proc.returncode != 0
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("build/build: "), proc.stderr
    assert reason in lines[0]
    assert snapshot(dist.parent) == before


def _missing_interpreter(tmp_path):
    return f"{sys.executable} /nonexistent/python"


def _headers_that_do_not_compile(tmp_path):
    """This interpreter, except that it names development headers that do not compile: the
    build for it fails in the compiler, after the first interpreter's build went through."""
    include = tmp_path / "broken-include"
    include.mkdir()
    (include / "Python.h").write_text('#error "these headers do not compile"\n')
    fake = tmp_path / "python-broken-headers"
    fake.write_text(
        "#!/bin/sh\n"
        f"exec {sys.executable} -c 'import sys, sysconfig; real = sysconfig.get_paths; "
        f"sysconfig.get_paths = lambda *a, **k: dict(real(*a, **k), include={json.dumps(str(include))}); "
        "exec(sys.argv[1])' \"$2\"\n")
    fake.chmod(0o755)
    return f"{sys.executable} {fake}"


@pytest.mark.parametrize("pythons, started", [
    pytest.param(_missing_interpreter, False, id="missing-interpreter"),
    pytest.param(_headers_that_do_not_compile, True, id="second-build-fails-to-compile"),
])
def test_failed_build_leaves_dist_as_it_was(tmp_path, dist, panel, pythons, started):
    before = snapshot(dist.parent)
    proc = run_build(panel, env={"VELLORA_DIST": str(dist), "VELLORA_PYTHONS": pythons(tmp_path)})
    assert proc.returncode != 0
    assert proc.stderr.splitlines()[-1].startswith("build/build: "), proc.stderr
    assert (f"build/build: {sys.executable} (" in proc.stderr) == started, proc.stderr
    assert snapshot(dist.parent) == before


def test_release_build_replaces_its_own_files_only(tmp_path, dist, panel):
    before = snapshot(dist)
    proc = run_build(panel, env={"VELLORA_DIST": str(dist)})
    assert proc.returncode == 0, proc.stderr
    after = snapshot(dist)
    ours = {f"clipgate{SUFFIX}", f"_sealmark{SUFFIX}"}
    assert set(after) == set(before) | ours, "nothing staged is left behind"
    assert {k: v for k, v in after.items() if k not in ours} == \
        {k: v for k, v in before.items() if k not in ours}
    assert os.listdir(dist.parent) == ["vellora"]

    pkg = make_package(tmp_path / "load", const=None, modules=("_sealmark",), dist=dist)
    got = run_python("""
        import json
        from vellora import _sealmark
        print(json.dumps(sorted(_sealmark.SEALMARKS)))
    """, pkg.parent)
    assert got == [hashlib.sha256(panel.read_bytes()).hexdigest()]
    sha256sum = subprocess.run(["sha256sum", str(panel)], capture_output=True, text=True, check=True)
    assert got == [sha256sum.stdout.split()[0]]


BAD_DIGESTS = [
    pytest.param("A" * 64, id="upper-case"),
    pytest.param("a" * 63, id="too-short"),
    pytest.param("a" * 65, id="too-long"),
    pytest.param("g" + "a" * 63, id="not-hex"),
]


@pytest.mark.parametrize("digest", BAD_DIGESTS + [pytest.param("0a" * 32, id="valid")])
def test_digest_reaches_the_compiler_as_a_checked_constant(tmp_path, digest):
    compiler = shutil.which("g++") or pytest.skip("no g++ here")
    (tmp_path / "sealmark_digest.h").write_text(f'#pragma once\n#define SEALMARK_DIGEST "{digest}"\n')
    proc = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-I", str(tmp_path), "-I", str(REPO),
         "-isystem", sysconfig.get_paths()["include"], str(REPO / "sealmark" / "module.cpp")],
        capture_output=True, text=True)
    valid = len(digest) == 64 and digest == digest.lower() and set(digest) <= set("0123456789abcdef")
    assert (proc.returncode == 0) == valid, proc.stderr
    assert (DIGEST_MESSAGE in proc.stderr) == (not valid)


@pytest.mark.parametrize("digest", BAD_DIGESTS)
def test_configuring_refuses_a_malformed_digest(tmp_path, digest):
    cmake = shutil.which("cmake") or pytest.skip("no cmake here")
    proc = subprocess.run(
        [cmake, "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", "Ninja",
         f"-DVELLORA_PYTHON_INCLUDE={sysconfig.get_paths()['include']}",
         f"-DVELLORA_EXT_SUFFIX={SUFFIX}", f"-DVELLORA_SEALMARK_DIGEST={digest}"],
        capture_output=True, text=True)
    assert proc.returncode != 0
    assert "VELLORA_SEALMARK_DIGEST must be 64 lowercase hexadecimal characters" in proc.stderr
