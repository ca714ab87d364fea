"""Allocation failures injected one at a time (_testcapi.set_nomemory): during a first and a
later execution of each module's body, and in each function's main paths. Every failure gives
MemoryError, never a crash or a later wrong result, and the module works afterwards.

The interpreter crashes by itself when an allocation fails inside its own import machinery
(importlib's Python code: a plain `import colorsys` under the same sweep dies on 3.13), so the
sweeps go through C alone: the module is created and executed as the host does it, through
PyModule_FromDefAndSpec2 and PyModule_ExecDef, with every dependency already imported; and
the functions meet C-level stand-ins for the host (a clock, a token source, a query string and
a parse_qsl that are builtins).
"""

import pytest

SWEEP = r"""
import ctypes, importlib.util, itertools, json, sys, types
import _testcapi
import secrets, time, urllib.parse, aiohttp.web, homeassistant.core
import homeassistant.components.http.const
import vellora, vellora.const

api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
api.PyModule_ExecDef.restype = ctypes.c_int

def definition(name):
    spec = importlib.util.find_spec("vellora." + name)
    init = getattr(ctypes.PyDLL(spec.origin), "PyInit_" + name)
    init.restype = ctypes.c_void_p
    return spec, init()

DEFINITIONS = {name: definition(name) for name in ("clipgate", "_sealmark")}

def fresh_module(name):
    # what the host does for an extension module before its exec slot runs
    spec, pydef = DEFINITIONS[name]
    module = api.PyModule_FromDefAndSpec2(pydef, spec, 1013)
    sys.modules[spec.name] = module
    return module

def execution(name):
    return api.PyModule_ExecDef, (fresh_module(name), DEFINITIONS[name][1])

def execute(name):
    run, args = execution(name)
    run(*args)
    return args[0]

def sweep(setup, check, limit=800):
    '''Calls func(*args) from setup() with the i-th allocation of the call failing, for each i
    until the call needs fewer; check(result) after each call that did not fail. Nothing but
    the call itself runs while allocations may fail.'''
    outcomes = []
    for i in range(limit):
        func, args = setup()
        _testcapi.set_nomemory(i, i + 1)
        try:
            result = func(*args)
        except BaseException as exc:
            result = exc
        _testcapi.remove_mem_hooks()
        if isinstance(result, MemoryError) or (
                isinstance(result, ctypes.ArgumentError) and "MemoryError" in str(result)):
            # ctypes' own conversions of the call's arguments fail like any other allocation
            outcomes.append("MemoryError")
        elif isinstance(result, BaseException):
            outcomes.append(f"{type(result).__name__}: {result}")
        else:
            outcomes.append(check(args[0] if func is api.PyModule_ExecDef else result))
            if outcomes[-3:] == ["ok"] * 3:
                break
    return outcomes

def working_clipgate(m):
    h = types.SimpleNamespace(data={})
    token = m.mint(h, "u")["token"]
    r = types.SimpleNamespace(query_string="mediaToken=" + token, get={}.get)
    assert m.check(h, r) is True
    assert m.check(h, types.SimpleNamespace(query_string="", get={}.get)) is False
    assert m.parse_query("a=1?b") == [("a", "1"), ("b", "")]
    assert m.TOKEN_TTL == 43200 and m.QUERY_PARAM == "mediaToken"
    assert m.__doc__.startswith("面板") and m.mint.__name__ == "mint"
    assert m.__file__ == m.__spec__.origin and m.__package__ == "vellora"
    return "ok"

def working_sealmark(m):
    assert m.SEALMARKS is None and m.__doc__.startswith("开发版")
    assert m.__file__ == m.__spec__.origin and m.__package__ == "vellora"
    return "ok"

WORKING = {"clipgate": working_clipgate, "_sealmark": working_sealmark}
"""


@pytest.mark.parametrize("name", ["clipgate", "_sealmark"])
@pytest.mark.parametrize("execution", ["first", "later"])
def test_each_allocation_of_an_execution_failing_in_turn(fresh, name, execution):
    got = fresh(SWEEP + f"""
name = {name!r}
if {execution == "later"}:
    WORKING[name](execute(name))
outcomes = sweep(lambda: execution(name), WORKING[name])
# and with memory to spare, a working module, whatever failed before
final = WORKING[name](execute(name))
print(json.dumps([outcomes, final]))
""")
    outcomes, final = got
    assert final == "ok"
    assert set(outcomes) <= {"MemoryError", "ok"}, [o for o in outcomes if o not in ("MemoryError", "ok")]
    assert outcomes.count("MemoryError") > 10 and outcomes[-1] == "ok"


FUNCTIONS = SWEEP + r"""
m = execute("clipgate")
T = 1_700_000_000.25
m.time = types.SimpleNamespace(time=itertools.repeat(T).__next__)
m.secrets = types.SimpleNamespace(token_urlsafe="{:0>32}".format)
KEY = m.KEY_AUTHENTICATED

def query(token):
    # a query string whose replace() and a parse_qsl that are builtins
    return types.SimpleNamespace(replace={"?": [("mediaToken", token)]}.get)

m.parse_qsl = dict
store = {}
def hass():
    return types.SimpleNamespace(data={"vellora": {"media_tokens": store}})

store["live"] = {"user": "u", "exp": T + 1}
store["old"] = {"user": "u", "exp": T - 1}

def with_old(func, *args):
    store["old"] = {"user": "u", "exp": T - 1}
    return func, args

def minted(result):
    ok = (result == {"token": "0" * 30 + "24", "expires_in": 43200}
          and list(store) == ["live", "0" * 30 + "24"])
    return "ok" if ok else repr(result)

def request(token, items=None):
    return types.SimpleNamespace(query_string=query(token), get=(items or {}).get)

CALLS = {
    "parse_query": (lambda: (m.parse_query, (query("x"),)),
                    lambda r: "ok" if r == {"mediaToken": "x", "keep_blank_values": True} else repr(r)),
    "mint": (lambda: with_old(m.mint, hass(), "u"), minted),
    "check live": (lambda: (m.check, (hass(), request("live"))),
                   lambda r: "ok" if r is True else repr(r)),
    "check expired": (lambda: (m.check, (hass(), request("old", {KEY: 1}))),
                      lambda r: "ok" if r is True else repr(r)),
    "check unknown": (lambda: (m.check, (hass(), request("nope"))),
                      lambda r: "ok" if r is False else repr(r)),
    "check no token": (lambda: (m.check, (hass(), request(""))),
                       lambda r: "ok" if r is False else repr(r)),
}
"""


@pytest.mark.parametrize("call", ["parse_query", "mint", "check live", "check expired",
                                  "check unknown", "check no token"])
def test_each_allocation_of_a_call_failing_in_turn(fresh, call):
    got = fresh(FUNCTIONS + f"""
setup, verdict = CALLS[{call!r}]
totals = getattr(sys, "gettotalrefcount", lambda: 0)
def change(action):
    before = totals()
    action()
    return totals() - before

outcomes = sweep(setup, verdict)
leaked = change(lambda: sweep(setup, verdict)) - change(lambda: None)
func, args = setup()
print(json.dumps([outcomes, verdict(func(*args)), leaked]))
""")
    outcomes, final, leaked = got
    assert final == "ok"
    assert set(outcomes) <= {"MemoryError", "ok"}, [o for o in outcomes if o not in ("MemoryError", "ok")]
    assert "MemoryError" in outcomes and outcomes[-1] == "ok"
    assert leaked == 0


def test_an_argument_error_under_failing_allocations(fresh):
    got = fresh(FUNCTIONS + """
def message():
    try:
        m.mint(hass=1, user=2)
    except TypeError as exc:
        return str(exc)
expected = message()
outcomes = []
mint, kwargs = m.mint, {"hass": 1, "user": 2}
for i in range(200):
    _testcapi.set_nomemory(i, i + 1)
    try:
        mint(**kwargs)
    except BaseException as exc:
        outcome = exc
    _testcapi.remove_mem_hooks()
    outcomes.append(type(outcome).__name__)
print(json.dumps([outcomes, expected, message()]))
""")
    outcomes, expected, message = got
    assert set(outcomes) <= {"MemoryError", "TypeError"} and outcomes[-1] == "TypeError"
    assert message == expected == "mint() got an unexpected keyword argument 'user'"
