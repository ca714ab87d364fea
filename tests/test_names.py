"""Module-level names as clipgate's functions read them: the module namespace, then the
builtins, through a per-name record over the namespace's keys table.

Every case runs in a fresh interpreter, because the records and the builtins are per process.
The hass object is a plain holder of `data` (all the functions touch), the requests are real
aiohttp requests.

Which path the reads take depends on whether the running interpreter is one of the releases
whose layout the library carries (it names them in its bytes); tools/cross-release runs these
tests on other maintenance releases, inside the table and outside it.
"""

import platform
import re
import signal
import sys
import sysconfig
import textwrap

import pytest

import twin
from conftest import built

TTL = twin.VALUES["TOKEN_TTL"]

PRELUDE = """
import builtins, ctypes, functools, json, signal, sys, threading, types
from vellora import clipgate
from aiohttp.test_utils import make_mocked_request
from homeassistant.components.http.const import KEY_AUTHENTICATED

ns = vars(clipgate)
mint, check, parse_query = clipgate.mint, clipgate.check, clipgate.parse_query
SOURCE = clipgate.__file__.rsplit(".", 1)[0] + ".py"

def hass(store=None, domain="vellora"):
    return types.SimpleNamespace(data={} if store is None else {domain: {"media_tokens": store}})

def request(query="", authenticated=None):
    req = make_mocked_request("GET", "/api/vellora/media" + ("?" + query if query else ""))
    if authenticated is not None:
        req[KEY_AUTHENTICATED] = authenticated
    return req

def failure(call):
    # None, or [type, message, function, line] of the module's own traceback entry.
    try:
        call()
    except BaseException as exc:
        tb, entry = exc.__traceback__, None
        while tb:
            if tb.tb_frame.f_code.co_filename == SOURCE:
                entry = [tb.tb_frame.f_code.co_name, tb.tb_lineno]
            tb = tb.tb_next
        return [type(exc).__name__, str(exc)] + (entry or [None, None])
    return None

def keys_state(d):
    # (kind, version) of a dict's keys table, read and never written: ma_keys follows
    # four pointer-sized fields, dk_kind and dk_version sit at 10 and 12 in 3.13 and 3.14.
    keys = ctypes.c_void_p.from_address(id(d) + 32).value
    return ctypes.c_uint8.from_address(keys + 10).value, ctypes.c_uint32.from_address(keys + 12).value

def versioned_by_interpreter():
    # A keys version that the interpreter itself hands out: its LOAD_GLOBAL specialisation
    # numbers the globals' keys table from the same counter.
    g = {"x": 1}
    exec("def f():\\n    return x\\n", g)
    for _ in range(64):
        g["f"]()
    return keys_state(g)[1]

def out(value):
    print(json.dumps(value))
"""

DICT_KEYS_GENERAL, DICT_KEYS_UNICODE = 0, 1


def layout_verified():
    """Whether this interpreter takes the fast reads: its release (a debug build's with "d") is
    one of the layout entries that the library names in its bytes."""
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return False
    entries = {m.decode() for m in re.findall(rb"vellora-layout ([0-9a-z.]+);",
                                               built("clipgate").read_bytes())}
    return platform.python_version() + ("d" if hasattr(sys, "gettotalrefcount") else "") in entries


@pytest.fixture
def run(fresh):
    if sys.maxsize < 2**32 or sys.version_info[:2] not in ((3, 13), (3, 14)):
        pytest.skip("the keys-table peek knows 64-bit CPython 3.13 and 3.14 only")
    return lambda code: fresh(PRELUDE + textwrap.dedent(code))


@pytest.mark.parametrize("kind", ["str-only", "general"])
def test_token_ttl_rebound_deleted_and_shadowed(run, kind):
    got = run(f"""
        if {kind == "general"}:
            ns[1] = "a key that is not a str"
        h = hass()
        seen = [mint(h, "u")["expires_in"]]
        ns["TOKEN_TTL"] = 60
        seen.append(mint(h, "u")["expires_in"])
        del ns["TOKEN_TTL"]
        seen.append(failure(lambda: mint(h, "u")))
        builtins.TOKEN_TTL = 7
        seen.append(mint(h, "u")["expires_in"])
        builtins.TOKEN_TTL = 9
        seen.append(mint(h, "u")["expires_in"])
        ns["TOKEN_TTL"] = 8
        seen.append(mint(h, "u")["expires_in"])
        del ns["TOKEN_TTL"]
        seen.append(mint(h, "u")["expires_in"])
        del builtins.TOKEN_TTL
        seen.append(failure(lambda: mint(h, "u")))
        ns["TOKEN_TTL"] = 43200
        seen.append(mint(h, "u")["expires_in"])
        out({{"seen": seen, "kind": keys_state(ns)[0], "pending": sys.exc_info()[0] is not None}})
    """)
    missing = ["NameError", "name 'TOKEN_TTL' is not defined", "mint", twin.MINT_STORE]
    assert got["seen"] == [TTL, 60, missing, 7, 9, 8, 9, missing, TTL]
    assert got["kind"] == (DICT_KEYS_GENERAL if kind == "general" else DICT_KEYS_UNICODE)
    assert not got["pending"]


def test_deleted_token_ttl_fails_after_the_purge_and_stores_nothing(run):
    got = run("""
        store = {"old": {"user": "a", "exp": 1.0}, "live": {"user": "b", "exp": 1e12}}
        del clipgate.TOKEN_TTL
        try:
            mint(hass(store), "u")
        except NameError as exc:
            error = {"args": list(exc.args), "name": exc.name}
        out({"error": error, "store": list(store), "where": failure(lambda: mint(hass(store), "u"))})
    """)
    assert got["error"] == {"args": ["name 'TOKEN_TTL' is not defined"], "name": None}
    assert got["store"] == ["live"]
    assert got["where"][2:] == ["mint", twin.MINT_STORE]


def test_each_read_of_token_ttl_sees_the_binding_of_its_moment(run):
    # The store rebinds TOKEN_TTL as the new entry goes in, between mint's two reads.
    got = run("""
        class Store(dict):
            def __setitem__(self, key, value):
                super().__setitem__(key, value)
                clipgate.TOKEN_TTL = 99
        clipgate.time = types.SimpleNamespace(time=lambda: 1000.0)
        store = Store()
        result = mint(hass(store), "u")
        out({"exp": store[result["token"]]["exp"], "expires_in": result["expires_in"]})
    """)
    assert got == {"exp": 1000.0 + TTL, "expires_in": 99}


# name, how it is rebound, the call before and after (the same code), what it gives after
REBOUND = [
    ("TOKEN_TTL", "60", "mint(hass(), 'u')['expires_in']", 60),
    ("time", "types.SimpleNamespace(time=lambda: 5.0)",
     "[e['exp'] for e in (lambda s: (mint(hass(s), 'u'), s)[1])({}).values()]", [5.0 + TTL]),
    ("secrets", "types.SimpleNamespace(token_urlsafe=lambda n: 'fixed-%d' % n)",
     "mint(hass(), 'u')['token']", "fixed-24"),
    ("DOMAIN", "'elsewhere'", "sorted((lambda h: (mint(h, 'u'), h)[1])(hass()).data)", ["elsewhere"]),
    ("parse_qsl", "lambda q, keep_blank_values: [('raw', q)]", "parse_query('a?b')",
     [["raw", "a&b"]]),
    ("parse_query", "lambda q: [('mediaToken', tok)]", "check(hass(store), request())", True),
    ("QUERY_PARAM", "'t'", "check(hass(store), request('t=' + tok))", True),
    ("KEY_AUTHENTICATED", "'other'",
     "(lambda r: (r.__setitem__('other', 1), check(hass(), r))[1])(request())", True),
]


@pytest.mark.parametrize("name, value, call, after", REBOUND, ids=[r[0] for r in REBOUND])
def test_rebinding_a_name_changes_the_next_call(run, name, value, call, after):
    got = run(f"""
        store = {{}}
        tok = mint(hass(store), "seed")["token"]
        before = {call}
        setattr(clipgate, {name!r}, {value})
        out({{"before": before, "after": {call}}})
    """)
    assert got["after"] == after
    assert got["before"] != after


# the deleted name, the call, and where it fails (None: the name is not read on that road)
DELETED = [
    ("parse_qsl", "parse_query('a=1')", ["parse_query", twin.PARSE_QSL]),
    ("DOMAIN", "mint(hass(), 'u')", ["mint", twin.MINT_LEVELS]),
    ("time", "mint(hass(), 'u')", ["mint", twin.MINT_CLOCK]),
    ("secrets", "mint(hass(), 'u')", ["mint", twin.MINT_DRAW]),
    ("TOKEN_TTL", "mint(hass(), 'u')", ["mint", twin.MINT_STORE]),
    ("parse_query", "check(hass(store), request('mediaToken=' + tok))", ["check", twin.CHECK_PARSE]),
    ("QUERY_PARAM", "check(hass(store), request('mediaToken=' + tok))", ["check", twin.CHECK_PARSE]),
    ("DOMAIN", "check(hass(store), request('mediaToken=' + tok))", ["check", twin.CHECK_LEVELS]),
    ("DOMAIN", "check(hass(store), request(authenticated=True))", None),
    ("time", "check(hass(store), request('mediaToken=' + tok))", ["check", twin.CHECK_LIVE]),
    ("time", "check(hass(store), request('mediaToken=unknown'))", None),
    ("KEY_AUTHENTICATED", "check(hass(store), request())", ["check", twin.CHECK_FLAG]),
    ("KEY_AUTHENTICATED", "check(hass(store), request('mediaToken=' + tok))", None),
]


@pytest.mark.parametrize("name, call, where", DELETED,
                         ids=[f"{n}-{'read' if w else 'unread'}" for n, _, w in DELETED])
def test_deleted_name_fails_where_it_is_read_and_comes_back(run, name, call, where):
    got = run(f"""
        store = {{}}
        tok = mint(hass(store), "seed")["token"]
        first = failure(lambda: {call})
        saved = ns.pop({name!r})
        missing = failure(lambda: {call})
        ns[{name!r}] = saved
        out({{"first": first, "missing": missing, "restored": failure(lambda: {call})}})
    """)
    assert got["first"] is None and got["restored"] is None
    if where is None:
        assert got["missing"] is None
    else:
        assert got["missing"] == ["NameError", f"name '{name}' is not defined"] + where


def test_module_attribute_wins_over_a_builtin_of_the_same_name(run):
    got = run("""
        names = ["DOMAIN", "time", "TOKEN_TTL", "parse_qsl", "secrets", "parse_query",
                 "QUERY_PARAM", "KEY_AUTHENTICATED", "dict", "bool"]
        store = {}
        tok = mint(hass(store), "u")["token"]
        requests = [request("mediaToken=" + tok), request(authenticated=True), request()]
        saved = {n: getattr(builtins, n, None) for n in names}
        for n in names:
            setattr(builtins, n, "junk")
        got = {
            "pairs": parse_query("a=1?b="),
            "token": check(hass(store), requests[0]),
            "auth": check(hass(store), requests[1]),
            "neither": check(hass(store), requests[2]),
            "minted": len(mint(hass(store), "v")["token"]),
            "store": len(store),
        }
        for n, v in saved.items():
            setattr(builtins, n, v)
        out(got)
    """)
    assert got == {"pairs": [["a", "1"], ["b", ""]], "token": True, "auth": True,
                   "neither": False, "minted": 32, "store": 2}


@pytest.mark.parametrize("replacement", ["{'TOKEN_TTL': 5}", "types.ModuleType('fake')", "None"])
def test_module_builtins_attribute_plays_no_part(run, replacement):
    got = run(f"""
        fake = {replacement}
        if isinstance(fake, types.ModuleType):
            fake.TOKEN_TTL = 5
        h = hass()
        clipgate.__builtins__ = fake
        seen = [mint(h, "u")["expires_in"]]
        del clipgate.TOKEN_TTL
        seen.append(failure(lambda: mint(h, "u"))[:2])
        builtins.TOKEN_TTL = 7
        seen.append(mint(h, "u")["expires_in"])
        out(seen)
    """)
    assert got == [TTL, ["NameError", "name 'TOKEN_TTL' is not defined"], 7]


def test_a_key_whose_equality_raises_propagates_from_the_read(run):
    # A non-str key with the hash of "TOKEN_TTL" in the namespace: the general lookup must
    # compare with it once TOKEN_TTL is gone, and its error is the read's error.
    got = run("""
        class Clash:
            armed = False
            def __hash__(self):
                return hash("TOKEN_TTL")
            def __eq__(self, other):
                if Clash.armed:
                    raise LookupError("compared")
                return False
        h = hass()
        ns[Clash()] = "clash"
        seen = [mint(h, "u")["expires_in"]]
        del ns["TOKEN_TTL"]
        Clash.armed = True
        seen.append(failure(lambda: mint(h, "u")))
        seen.append(sys.exc_info()[0] is None)
        Clash.armed = False
        seen.append(failure(lambda: mint(h, "u")))
        builtins.TOKEN_TTL = 3
        seen.append(mint(h, "u")["expires_in"])
        out({"seen": seen, "kind": keys_state(ns)[0], "store": len(h.data["vellora"]["media_tokens"])})
    """)
    assert got["seen"] == [TTL, ["LookupError", "compared", "mint", twin.MINT_STORE], True,
                           ["NameError", "name 'TOKEN_TTL' is not defined", "mint", twin.MINT_STORE], 3]
    assert got["kind"] == DICT_KEYS_GENERAL
    assert got["store"] == 2


def test_the_reads_number_the_namespace_only_on_the_verified_layout(run):
    got = run("""
        h = hass()
        state = {"before": keys_state(ns)}
        state["interpreter_before"] = versioned_by_interpreter()
        mint(h, "u")
        state["after_mint"] = keys_state(ns)
        check(h, request("mediaToken=x"))
        state["after_check"] = keys_state(ns)
        state["interpreter_after"] = versioned_by_interpreter()
        ns["ADDED"] = 1
        state["after_add"] = keys_state(ns)
        mint(h, "u")
        state["renumbered"] = keys_state(ns)
        out(state)
    """)
    unicode = DICT_KEYS_UNICODE
    assert got["before"] == [unicode, 0]
    assert got["after_add"] == [unicode, 0]
    if layout_verified():
        # Numbered from the interpreter's own counter, in turn with the numbers it hands out.
        first = got["after_mint"][1]
        assert got["interpreter_before"] < first < got["interpreter_after"]
        assert got["after_check"] == got["after_mint"]
        assert got["renumbered"][1] > got["interpreter_after"]
    else:
        assert got["after_mint"] == got["after_check"] == got["renumbered"] == [unicode, 0]
        assert got["interpreter_before"] < got["interpreter_after"]


# How mint's loops meet an event at their back edge: an asynchronous exception set for the
# thread, or a signal's arrival, both while the time is read. No Python code runs between
# that and the scan's first back edge, so nothing else can pick the event up.
BACK_EDGE = {
    "async exception": """
        set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
        set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
        clipgate.time = types.SimpleNamespace(
            time=functools.partial(set_async, threading.get_ident(), TimeoutError))
        store = {"a": {"user": "x", "exp": 0.5}, "b": {"user": "y", "exp": 0.25}}
    """,
    "signal handler": """
        def handler(signum, frame):
            raise InterruptedError("signal %d" % signum)
        signal.signal(signal.SIGUSR1, handler)
        interrupt = ctypes.pythonapi.PyErr_SetInterruptEx
        interrupt.argtypes = [ctypes.c_int]
        clipgate.time = types.SimpleNamespace(
            time=functools.partial(interrupt, int(signal.SIGUSR1)))
        store = {"a": {"user": "x", "exp": -1.0}, "b": {"user": "y", "exp": -2.0}}
    """,
}


@pytest.mark.parametrize("event", BACK_EDGE)
def test_mint_loops_handle_pending_events_at_their_back_edge(run, event):
    got = run(textwrap.dedent(BACK_EDGE[event]) + textwrap.dedent("""
        where = failure(lambda: mint(hass(store), "u"))
        out({"where": where, "store": sorted(map(str, store))})
    """))
    kind, message = {"async exception": ("TimeoutError", ""),
                     "signal handler": ("InterruptedError", f"signal {int(signal.SIGUSR1)}")}[event]
    assert got["where"] == [kind, message, "mint", twin.MINT_SCAN]
    assert got["store"] == ["a", "b"]


PARSED = [
    ("", []),
    ("a=1&b=2", [["a", "1"], ["b", "2"]]),
    ("mediaToken=abc?x=1", [["mediaToken", "abc"], ["x", "1"]]),
    ("blank=&=v", [["blank", ""], ["", "v"]]),
]


@pytest.mark.parametrize("query, pairs", PARSED)
def test_parse_query_basics(run, query, pairs):
    assert run(f"out(parse_query({query!r}))") == pairs


def test_mint_and_check_basics(run):
    got = run("""
        h = hass()
        result = mint(h, "user-1")
        store = h.data["vellora"]["media_tokens"]
        tok = result["token"]
        out({
            "keys": sorted(result), "len": len(tok), "expires_in": result["expires_in"],
            "entry": sorted(store[tok]), "user": store[tok]["user"],
            "token": check(h, request("mediaToken=" + tok)),
            "glued": check(h, request("x=1?mediaToken=" + tok)),
            "unknown": check(h, request("mediaToken=nope")),
            "empty": check(h, request("mediaToken=", authenticated=False)),
            "authenticated": check(h, request(authenticated=True)),
            "neither": check(h, request()),
        })
    """)
    assert got == {"keys": ["expires_in", "token"], "len": 32, "expires_in": TTL,
                   "entry": ["exp", "user"], "user": "user-1", "token": True, "glued": True,
                   "unknown": False, "empty": False, "authenticated": True, "neither": False}
