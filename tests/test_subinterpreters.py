"""Both modules keep their state per process, so only the main interpreter may import them; a
subinterpreter gets an ImportError and the main interpreter's module goes on working."""

import pytest

from conftest import MODULES, make_package, run_python

OURS = "module {module} can only be loaded in the main interpreter"
# An interpreter with its own GIL: the host refuses first, since the definition does not
# declare per-interpreter GIL support.
HOSTS = "module vellora.{module} does not support loading in subinterpreters"

# Runs CODE in a subinterpreter of the given kind; CODE reports through the file RESULT.
HARNESS = """
import json, sys

def in_subinterpreter(kind, code):
    if kind == "testcapi":
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
        return
    import _interpreters
    interp = _interpreters.create(kind)
    try:
        failure = _interpreters.exec(interp, code)
        assert failure is None, failure
    finally:
        _interpreters.destroy(interp)

ATTEMPT = '''
import json, sys
sys.path.insert(0, {path!r})
try:
    import vellora.{module}
    outcome = ["imported", None]
except ImportError as e:
    outcome = [type(e).__name__, str(e)]
outcome.append("vellora.{module}" in sys.modules)
with open({result!r}, "w") as f:
    json.dump(outcome, f)
'''

def attempt(kind):
    in_subinterpreter(kind, ATTEMPT)
    with open({result!r}) as f:
        return json.load(f)
"""

KINDS = [
    pytest.param("isolated", HOSTS, id="isolated"),
    pytest.param("legacy", OURS, id="legacy-shared-gil"),
    pytest.param("testcapi", OURS, id="testcapi-run_in_subinterp"),
]
over_both = pytest.mark.parametrize("module", MODULES)


@pytest.fixture
def harness(tmp_path):
    def make(module):
        make_package(tmp_path, modules=(module,))
        code = HARNESS.replace("{path!r}", repr(str(tmp_path))).replace(
            "{result!r}", repr(str(tmp_path / "result.json"))).replace("{module}", module)
        return lambda body: run_python(code + body, tmp_path)
    return make


def _needs(kind):
    if kind == "testcapi":
        pytest.importorskip("_testcapi")
    else:
        pytest.importorskip("_interpreters")


def held(module):
    """Child code: the value of the module's name that shows it works, as its repr."""
    _, name, _ = MODULES[module]
    return f"repr(getattr(main, {name!r}))"


@over_both
@pytest.mark.parametrize("kind, message", KINDS)
def test_subinterpreter_is_refused_and_the_main_module_keeps_working(harness, module, kind, message):
    _needs(kind)
    _, name, value = MODULES[module]
    got = harness(module)(f"""
import importlib
main = importlib.import_module("vellora.{module}")
refused = attempt({kind!r})
again = attempt({kind!r})
del sys.modules["vellora.{module}"]
fresh = importlib.import_module("vellora.{module}")
print(json.dumps({{
    "refused": refused, "again": again,
    "main": [{held(module)}, main.__name__, main.__doc__ is not None],
    "fresh": [fresh is not main, repr(getattr(fresh, {name!r}))],
}}))
""")
    assert got["refused"] == ["ImportError", message.format(module=module), False]
    assert got["again"] == got["refused"]
    assert got["main"] == [repr(value), f"vellora.{module}", True]
    assert got["fresh"] == [True, repr(value)]


@over_both
@pytest.mark.parametrize("kind, message", KINDS)
def test_a_subinterpreter_that_comes_first_does_not_take_the_module(harness, module, kind, message):
    _needs(kind)
    got = harness(module)(f"""
import importlib
first = attempt({kind!r})
later = [attempt({kind!r}) for _ in range(3)]
main = importlib.import_module("vellora.{module}")
print(json.dumps({{"first": first, "later": later, "main": {held(module)}}}))
""")
    _, _, value = MODULES[module]
    assert got["first"] == ["ImportError", message.format(module=module), False]
    assert got["later"] == [got["first"]] * 3
    assert got["main"] == repr(value)
