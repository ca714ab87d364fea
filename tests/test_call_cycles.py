"""Calls of the module's functions that come round to themselves through C callables alone,
with no Python frame in the cycle: each call counts against the recursion limit as a Python
function's call does, so the cycle ends in RecursionError, as it does for the interpreted
twin, and the module goes on working.

Each case runs in a child interpreter: a stack overflow there is a failed test, not a lost run.
"""

import pytest

from conftest import make_package, run_python
from test_names import layout_verified

CYCLE = """
import functools, json, sys, traceback, types
from vellora import clipgate as native, clipgate_py as interpreted

def hass():
    return types.SimpleNamespace(data={})

def request(query, items=None):
    return types.SimpleNamespace(query_string=query, get=(items or {}).get)

def looping_request():
    # check reads request.query_string and hands it to parse_query: here, the request again
    r = types.SimpleNamespace(get={}.get)
    r.query_string = r
    return r

CYCLES = {
    # parse_query rebound to check itself, through a partial
    "check": lambda m, h: (setattr(m, "parse_query", functools.partial(m.check, h)),
                           lambda: m.check(h, looping_request())),
    # the clock rebound to an object whose time() mints again
    "mint": lambda m, h: (setattr(m, "time", types.SimpleNamespace(
                              time=functools.partial(m.mint, h, "u"))),
                          lambda: m.mint(h, "u")),
}

def outcome(m, name, limit):
    h = hass()
    saved = {n: getattr(m, n) for n in ("parse_query", "time")}
    _, call = CYCLES[name](m, h)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        call()
    except RecursionError as exc:
        entries = traceback.extract_tb(exc.__traceback__)
        got = {"type": "RecursionError", "message": str(exc),
               "frames": sum(1 for e in entries if e.name == name),
               "lines": sorted({e.lineno for e in entries if e.name == name})}
    else:
        got = {"type": "none"}
    finally:
        sys.setrecursionlimit(old)
        for n, v in saved.items():
            setattr(m, n, v)
    # and afterwards everything works as before
    h = hass()
    minted = m.mint(h, "u")["token"]
    got["after"] = [m.check(h, request("mediaToken=" + minted)), m.check(h, request("")),
                    m.parse_query("a=1?b=2")]
    return got

print(json.dumps({name: [outcome(m, name, LIMIT) for m in (native, interpreted)]
                  for name in CYCLES}))
"""


@pytest.fixture
def run_twins(tmp_path):
    """Runs code in a child that sees vellora.clipgate and its interpreted twin."""
    make_package(tmp_path, twin=True)
    return lambda code: run_python(code, tmp_path)


@pytest.fixture
def run(run_twins):
    return lambda limit: run_twins(CYCLE.replace("LIMIT", str(limit)))


@pytest.mark.parametrize("limit", [1000, 200])
def test_a_cycle_through_c_callables_ends_in_recursion_error(run, limit):
    got = run(limit)
    for name, (native, interpreted) in got.items():
        assert native["type"] == interpreted["type"] == "RecursionError", (name, native)
        assert native["after"] == interpreted["after"] == [True, False, [["a", "1"], ["b", "2"]]]
        assert native["lines"] == interpreted["lines"]
        if layout_verified():
            # one level of the limit per call, as for the interpreted function
            assert native["message"] == interpreted["message"]
            assert native["frames"] == interpreted["frames"], (name, native, interpreted)
        else:
            # the public C stack guard alone: deeper, and with its own wording
            assert native["frames"] >= interpreted["frames"]


@pytest.mark.skipif(not layout_verified(), reason="the Python recursion budget is counted on "
                    "the verified layout only")
def test_each_call_takes_one_level_of_the_limit_after_its_arguments_are_bound(run_twins):
    got = run_twins("""
        import json, sys
        from vellora import clipgate as native, clipgate_py as interpreted

        def at_depth(n, call):
            if n:
                return at_depth(n - 1, call)
            try:
                return ["ok", call()]
            except Exception as exc:
                return [type(exc).__name__, str(exc).replace("clipgate_py", "clipgate")]

        sys.setrecursionlimit(100)
        got = {}
        for m in (native, interpreted):
            rows = got[m.__name__.rsplit(".", 1)[1]] = []
            for depth in range(85, 100):
                for call in (lambda: m.parse_query("a=1"), lambda: m.parse_query()):
                    try:
                        rows.append(at_depth(depth, call))
                    except RecursionError:
                        rows.append("at_depth")
        print(json.dumps(got))
    """)
    native, interpreted = got["clipgate"], got["clipgate_py"]
    assert native == interpreted
    # the limit is met inside the range, by the call and by the recursion that leads to it
    assert ["RecursionError", "maximum recursion depth exceeded"] in native
    assert "at_depth" in native and ["ok", [["a", "1"]]] in native
