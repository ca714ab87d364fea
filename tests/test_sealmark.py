"""_sealmark in both flavours: what the integration's panel check reads."""

import hashlib
import re

import pytest

from conftest import PANEL_SCRIPT, make_package, run_python

DEV_DOC = (
    "开发版：不校验面板完整性。发布版由 build/build 生成真实摘要\n"
    "（混淆后 vellora-panel 的 SHA-256）并编译成 .so，随包分发的只是\n"
    "版本兜底 stub。"
)
STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
            "__cached__", "__builtins__"}


@pytest.fixture(params=["development", "release"])
def flavour(request, tmp_path):
    """(flavour, runner): runner(code) runs code in a fresh interpreter that sees a package
    vellora holding that flavour of _sealmark."""
    dist = request.getfixturevalue("release_dist") if request.param == "release" else None
    pkg = make_package(tmp_path, const=None, modules=("_sealmark",), dist=dist)
    return request.param, lambda code: run_python(code, pkg.parent)


@pytest.fixture
def release(release_dist, tmp_path):
    pkg = make_package(tmp_path, const=None, modules=("_sealmark",), dist=release_dist)
    return lambda code: run_python(code, pkg.parent)


@pytest.fixture
def development(tmp_path):
    pkg = make_package(tmp_path, const=None, modules=("_sealmark",))
    return lambda code: run_python(code, pkg.parent)


def test_release_holds_one_lowercase_hex_digest_in_a_plain_set(release):
    got = release("""
        import json
        from vellora import _sealmark
        s = _sealmark.SEALMARKS
        (digest,) = s
        print(json.dumps({
            "exact_set": type(s) is set, "len": len(s), "str": type(digest) is str,
            "digest": digest, "lower_in": digest.lower() in s, "upper_in": digest.upper() in s,
        }))
    """)
    assert got["exact_set"] and got["len"] == 1 and got["str"]
    assert re.fullmatch(r"[0-9a-f]{64}", got["digest"])
    assert got["digest"] == hashlib.sha256(PANEL_SCRIPT).hexdigest()
    assert re.search(r"[a-f]", got["digest"]), "the case test needs a digest with letters"
    assert got["lower_in"] and not got["upper_in"]


def test_release_binds_a_new_set_per_execution(release):
    got = release("""
        import importlib, json, sys
        first = importlib.import_module("vellora._sealmark")
        s1 = first.SEALMARKS
        (digest,) = s1
        s1.add("added")
        s1.discard(digest)
        del sys.modules["vellora._sealmark"]
        second = importlib.import_module("vellora._sealmark")
        s2 = second.SEALMARKS
        print(json.dumps({
            "new_module": second is not first, "new_set": s2 is not s1, "type": type(s2) is set,
            "first": sorted(s1), "second": sorted(s2), "digest": digest,
        }))
    """)
    assert got["new_module"] and got["new_set"] and got["type"]
    assert got["first"] == ["added"]
    assert got["second"] == [got["digest"]]


def test_release_has_no_docstring(release):
    assert release("""
        import json
        from vellora import _sealmark
        print(json.dumps([_sealmark.__doc__ is None, "__doc__" in vars(_sealmark)]))
    """) == [True, True]


def test_development_binds_none_and_says_so(development):
    got = development("""
        import json
        from vellora import _sealmark
        print(json.dumps({"none": _sealmark.SEALMARKS is None, "doc": _sealmark.__doc__}))
    """)
    assert got["none"] is True
    assert got["doc"] == DEV_DOC
    assert got["doc"].count("\n") == 2 and not got["doc"].endswith("\n")


def test_namespace_holds_the_standard_attributes_and_sealmarks_only(flavour):
    _, run = flavour
    got = run("""
        import json
        from vellora import _sealmark
        print(json.dumps({"keys": list(vars(_sealmark)),
                          "callables": [k for k, v in vars(_sealmark).items() if callable(v)]}))
    """)
    assert set(got["keys"]) == STANDARD | {"SEALMARKS"}
    assert len(got["keys"]) == len(STANDARD) + 1
    assert got["keys"][-1] == "SEALMARKS", "bound after every standard attribute"
    assert got["callables"] == [], "the module defines no function"
