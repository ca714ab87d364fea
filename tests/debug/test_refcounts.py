"""Reference counts and allocated blocks under a debug interpreter: no call leaks or over-frees.

Run by tools/test with the debug interpreters' venvs (/opt/venv-3.13d, /opt/venv-3.14d) against
the modules built for them (VELLORA_PYTHONS="3.13d 3.14d" build/build into dist/debug/vellora).
Each case is one call of parse_query, mint or check: a success path, or one way that the call
fails. After a warm-up, VELLORA_REFCOUNT_CALLS calls (100 000 by default) must leave
sys.gettotalrefcount() and sys.getallocatedblocks() exactly where they were, the harness's own
fixed cost (the same loop around a no-op) taken off. The host's objects in these cases are
plain Python objects; the aiohttp request of one case runs aiohttp's pure-Python code (the debug
venvs hold no C accelerators of aiohttp and its helpers), since code built without the debug
build's reference accounting would skew the counts.
"""

import ctypes
import gc
import os
import signal
import sys
import types

import pytest

if not hasattr(sys, "gettotalrefcount"):
    pytest.skip("needs a debug interpreter (tools/test runs these with /opt/venv-3.1xd)",
                allow_module_level=True)

import twin  # noqa: E402
from conftest import make_package, run_python  # noqa: E402
from hosts import DOMAIN, Request, hass_with, hass_with_store as store_hass, imported  # noqa: E402

CALLS = int(os.environ.get("VELLORA_REFCOUNT_CALLS", "100000"))
WARM_UP = 2000
FAR = 4_000_000_000.0


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    root = tmp_path_factory.mktemp("refcounts")
    make_package(root)
    return root


@pytest.fixture(scope="module")
def clipgate(package):
    with imported(package, "vellora.clipgate") as (module,):
        gc.freeze()  # the imported host: out of the way of the many collections below
        try:
            yield module
        finally:
            gc.unfreeze()


def counts():
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def run(step, n):
    """The change of both counts across n calls of step, between two full collections."""
    sys._getframe()  # this frame's object made now: a signal handler would make it mid-run
    gc.collect()
    refs, blocks = counts()
    for _ in range(n):
        step()
    gc.collect()
    after_refs, after_blocks = counts()
    return after_refs - refs, after_blocks - blocks


def drift(step, n=CALLS):
    def nothing():
        pass

    run(step, WARM_UP)
    run(nothing, WARM_UP)
    base = run(nothing, n)
    got = run(step, n)
    return got[0] - base[0], got[1] - base[1]


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("raised by a host object")


class Exploding:
    """Its truth test and its comparisons raise."""

    def __bool__(self):
        raise Boom("truth test")

    def __lt__(self, other):
        raise Boom("comparison")


class Items(dict):
    """A store whose items() gives `items`, and whose pop or item assignment may be `boom`."""

    def __init__(self, content, items=None, pop=None, assign=None):
        super().__init__(content)
        self._items, self._pop, self._assign = items, pop, assign

    def items(self):
        return dict.items(self) if self._items is None else self._items

    def pop(self, key, *default):
        return (self._pop or dict.pop)(self, key, *default)

    def __setitem__(self, key, value):
        (self._assign or dict.__setitem__)(self, key, value)


class NoPop:
    """A store that can be scanned but not emptied."""

    def __init__(self, content):
        self.content = dict(content)

    def items(self):
        return self.content.items()


class KeysOnly:
    """A mapping that dict() takes by keys() and item access."""

    def keys(self):
        return ["mediaToken"]

    def __getitem__(self, key):
        return "live"


def tokens(store):
    return store.data[DOMAIN]["media_tokens"]


def aiohttp_request(path):
    from aiohttp.test_utils import make_mocked_request

    return make_mocked_request("GET", path)


ABSENT = object()  # as a patch: the module attribute is deleted
EXPIRED = {"old1": {"user": "a", "exp": 1.0}, "old2": {"user": "b", "exp": 2}}
LIVE = {"live": {"user": "c", "exp": FAR}}
FIXED = "F" * 32


class Case:
    """One call: the module attributes patched for it, its arguments (made once), the exception
    it raises (None: it returns) and what puts the world back after each call."""

    def __init__(self, name, args, raises=None, patches=None, after=None):
        self.name, self.args, self.raises = name, args, raises
        self.patches, self.after = patches or {}, after

    def __repr__(self):
        return self.name


def purged_again(args, result):
    tokens(args[0]).update(EXPIRED)
    del tokens(args[0])[result["token"]]


def ttl_back(args, result):
    CLIPGATE[0].TOKEN_TTL = 43200
    dict.clear(tokens(args[0]))


def deletes_ttl(store, key, value):
    dict.__setitem__(store, key, value)
    del CLIPGATE[0].TOKEN_TTL


CLIPGATE = []  # the module under test, for the helpers above

# No percent-escapes in these queries: the host's own unquote (a regex scanner inside a
# generator) moves both counts by itself, by a varying amount that fades over repeated runs,
# in both debug interpreters and without clipgate. What the text holds does not change the
# path through clipgate; the escapes are the differential and sanitizer runs' part.
PARSE_QUERY = [
    Case("fields", lambda: ("a=1??b=c=d&e&mediaToken=x?",)),
    Case("empty", lambda: ("",)),
    Case("long", lambda: ("k=v?" * 40 + "x" * 2000,)),
    Case("parse_qsl unresolved", lambda: ("a",), NameError, {"parse_qsl": ABSENT}),
    Case("None", lambda: (None,), AttributeError),
    Case("bytes", lambda: (b"a=1",), TypeError),
    Case("replace raises", lambda: (types.SimpleNamespace(replace=boom),), Boom),
    Case("parse_qsl raises", lambda: ("a",), Boom, {"parse_qsl": boom}),
    Case("parse_qsl refuses the keyword", lambda: ("1",), TypeError, {"parse_qsl": int}),
]

MINT = [
    Case("new levels", lambda: (hass_with({}), "u"), after=lambda args, r: args[0].data.clear()),
    Case("purge and store", lambda: (store_hass({**LIVE, **EXPIRED}), "u"), after=purged_again),
    Case("token already stored", lambda: (store_hass({FIXED: {"user": "c", "exp": FAR}}), "u"),
         patches={"secrets": types.SimpleNamespace(token_urlsafe=lambda n: FIXED)}),
    Case("hass without data", lambda: (object(), "u"), AttributeError),
    Case("data without setdefault", lambda: (hass_with(None), "u"), AttributeError),
    Case("domain level without setdefault", lambda: (hass_with({DOMAIN: 5}), "u"), AttributeError),
    Case("DOMAIN unresolved", lambda: (hass_with({}), "u"), NameError, {"DOMAIN": ABSENT}),
    Case("DOMAIN unhashable", lambda: (hass_with({}), "u"), TypeError, {"DOMAIN": []}),
    Case("time unresolved", lambda: (store_hass({}), "u"), NameError, {"time": ABSENT}),
    Case("time without time()", lambda: (store_hass({}), "u"), AttributeError,
         {"time": types.SimpleNamespace()}),
    Case("time() raises", lambda: (store_hass({}), "u"), Boom,
         {"time": types.SimpleNamespace(time=boom)}),
    Case("store None", lambda: (store_hass(None), "u"), AttributeError),
    Case("items() not iterable", lambda: (store_hass(Items({}, items=5)), "u"), TypeError),
    Case("item not iterable", lambda: (store_hass(Items({}, items=[7])), "u"), TypeError),
    Case("item too short", lambda: (store_hass(Items({}, items=[("t",)])), "u"), ValueError),
    Case("item too long", lambda: (store_hass(Items({}, items=[(1, 2, 3)])), "u"), ValueError),
    Case("item an iterator too long", lambda: (store_hass(Items({}, items=[iter("abc")])), "u"),
         ValueError),
    Case("entry not subscriptable", lambda: (store_hass({"t": 5}), "u"), TypeError),
    Case("entry without exp", lambda: (store_hass({"t": {"user": "a"}}), "u"), KeyError),
    Case("exp does not compare", lambda: (store_hass({"t": {"exp": None}}), "u"), TypeError),
    Case("exp comparison raises", lambda: (store_hass({"t": {"exp": Exploding()}}), "u"), Boom),
    Case("store without pop", lambda: (store_hass(NoPop(EXPIRED)), "u"), AttributeError),
    Case("removal raises", lambda: (store_hass(Items(EXPIRED, pop=boom)), "u"), Boom),
    Case("secrets unresolved", lambda: (store_hass({}), "u"), NameError, {"secrets": ABSENT}),
    Case("secrets without token_urlsafe", lambda: (store_hass({}), "u"), AttributeError,
         {"secrets": types.SimpleNamespace()}),
    Case("token_urlsafe raises", lambda: (store_hass({}), "u"), Boom,
         {"secrets": types.SimpleNamespace(token_urlsafe=boom)}),
    Case("TOKEN_TTL unresolved", lambda: (store_hass({}), "u"), NameError, {"TOKEN_TTL": ABSENT}),
    Case("TOKEN_TTL does not add", lambda: (store_hass({}), "u"), TypeError, {"TOKEN_TTL": "12h"}),
    Case("store refuses assignment", lambda: (store_hass(types.MappingProxyType({})), "u"),
         TypeError),
    Case("store assignment raises", lambda: (store_hass(Items({}, assign=boom)), "u"), Boom),
    Case("TOKEN_TTL gone at the second read",
         lambda: (store_hass(Items({}, assign=deletes_ttl)), "u"), NameError, after=ttl_back),
]

ENTRIES = {"live": {"user": "u", "exp": FAR}, "old": {"user": "u", "exp": 1.0},
           "bad": {"user": "u"}, "odd": {"exp": "soon"}, "five": 5, "boom": Exploding()}
HASS = lambda: store_hass(dict(ENTRIES))

CHECK = [
    Case("no token, not authenticated", lambda: (HASS(), Request("a=1&b"))),
    Case("no token, authenticated", lambda: (HASS(), Request("", True))),
    Case("empty token, hass unused", lambda: (object(), Request("mediaToken=&x=1"))),
    Case("live token", lambda: (HASS(), Request("a=1?mediaToken=live"))),
    Case("last of several", lambda: (HASS(), Request("mediaToken=live&mediaToken=nope", 1))),
    Case("expired token", lambda: (HASS(), Request("mediaToken=old"))),
    Case("no levels", lambda: (hass_with({}), Request("mediaToken=x", "yes"))),
    Case("aiohttp request", lambda: (HASS(), aiohttp_request("/a?x=1?mediaToken=live"))),
    Case("pairs a dict subclass", lambda: (HASS(), Request("")),
         patches={"parse_query": lambda q: Items({"mediaToken": "old"}, items=5)}),
    Case("pairs a mapping", lambda: (HASS(), Request("")),
         patches={"parse_query": lambda q: KeysOnly()}),
    Case("parse_query unresolved", lambda: (HASS(), Request("")), NameError,
         {"parse_query": ABSENT}),
    Case("QUERY_PARAM unresolved", lambda: (HASS(), Request("")), NameError,
         {"QUERY_PARAM": ABSENT}),
    Case("request without query_string", lambda: (HASS(), object()), AttributeError),
    Case("parse_query raises", lambda: (HASS(), Request(None)), AttributeError),
    Case("pairs not a sequence", lambda: (HASS(), Request("")), TypeError,
         {"parse_query": lambda q: 5}),
    Case("pair of the wrong length", lambda: (HASS(), Request("")), ValueError,
         {"parse_query": lambda q: [("a",)]}),
    Case("QUERY_PARAM unhashable", lambda: (HASS(), Request("")), TypeError, {"QUERY_PARAM": []}),
    Case("token truth test raises", lambda: (HASS(), Request("")), Boom,
         {"parse_query": lambda q: [("mediaToken", Exploding())]}),
    Case("hass without data", lambda: (object(), Request("mediaToken=live")), AttributeError),
    Case("data without get", lambda: (hass_with(None), Request("mediaToken=live")),
         AttributeError),
    Case("domain level without get", lambda: (hass_with({DOMAIN: 5}), Request("mediaToken=x")),
         AttributeError),
    Case("data get raises",
         lambda: (hass_with(types.SimpleNamespace(get=boom)), Request("mediaToken=x")), Boom),
    Case("DOMAIN unresolved", lambda: (HASS(), Request("mediaToken=x")), NameError,
         {"DOMAIN": ABSENT}),
    Case("store without get", lambda: (store_hass(None), Request("mediaToken=x")), AttributeError),
    Case("store get raises",
         lambda: (store_hass(types.SimpleNamespace(get=boom)), Request("mediaToken=x")), Boom),
    Case("entry truth test raises", lambda: (HASS(), Request("mediaToken=boom")), Boom),
    Case("entry not subscriptable", lambda: (HASS(), Request("mediaToken=five")), TypeError),
    Case("entry without exp", lambda: (HASS(), Request("mediaToken=bad")), KeyError),
    Case("time unresolved", lambda: (HASS(), Request("mediaToken=live")), NameError,
         {"time": ABSENT}),
    Case("time() raises", lambda: (HASS(), Request("mediaToken=live")), Boom,
         {"time": types.SimpleNamespace(time=boom)}),
    Case("exp does not compare", lambda: (HASS(), Request("mediaToken=odd")), TypeError),
    Case("request without get", lambda: (HASS(), types.SimpleNamespace(query_string="")),
         AttributeError),
    Case("KEY_AUTHENTICATED unresolved", lambda: (HASS(), Request("")), NameError,
         {"KEY_AUTHENTICATED": ABSENT}),
    Case("request get raises",
         lambda: (HASS(), types.SimpleNamespace(query_string="", get=boom)), Boom),
    Case("flag truth test raises", lambda: (HASS(), Request("", Exploding())), Boom),
]


def patched(module, patches):
    """Applies a case's patches to the module's namespace; returns the undo."""
    namespace = module.__dict__
    saved = {name: namespace.get(name, ABSENT) for name in patches}
    for name, value in patches.items():
        if value is ABSENT:
            namespace.pop(name, None)
        else:
            namespace[name] = value

    def undo():
        for name, value in saved.items():
            if value is ABSENT:
                namespace.pop(name, None)
            else:
                namespace[name] = value
    return undo


def step_for(function, case):
    args, raises, after = case.args(), case.raises, case.after
    if raises is None:
        def step():
            result = function(*args)
            if after is not None:
                after(args, result)
    else:
        def step():
            try:
                function(*args)
            except raises:
                pass
            else:
                raise AssertionError(f"{case.name}: {function.__name__} did not raise")
            if after is not None:
                after(args, None)
    return step


@pytest.fixture
def calls(clipgate):
    """Runs a case against one of the module's functions and gives the two drifts."""
    CLIPGATE[:] = [clipgate]

    def measure(function_name, case):
        undo = patched(clipgate, case.patches)
        try:
            return drift(step_for(getattr(clipgate, function_name), case))
        finally:
            undo()
    return measure


def keys_version(d):
    # a dict's keys-table version: ma_keys follows four pointer-sized fields, and dk_version
    # sits at 12 in 3.13 and 3.14, debug builds included
    keys = ctypes.c_void_p.from_address(id(d) + 32).value
    return ctypes.c_uint32.from_address(keys + 12).value


def test_the_reads_go_through_the_keys_table_here(clipgate):
    """The cases below must cover the fast path of the module-level reads: it numbers the
    namespace's keys table, which nothing else here would do."""
    namespace = vars(clipgate)
    namespace["probe"] = 1  # a key added and removed: the table is unnumbered again
    del namespace["probe"]
    assert keys_version(namespace) == 0
    clipgate.mint(store_hass({}), "u")
    assert keys_version(namespace) != 0


@pytest.mark.parametrize("case", PARSE_QUERY, ids=repr)
def test_parse_query_keeps_the_counts(calls, case):
    assert calls("parse_query", case) == (0, 0)


@pytest.mark.parametrize("case", MINT, ids=repr)
def test_mint_keeps_the_counts(calls, case):
    assert calls("mint", case) == (0, 0)


@pytest.mark.parametrize("case", CHECK, ids=repr)
def test_check_keeps_the_counts(calls, case):
    assert calls("check", case) == (0, 0)


def test_mint_interrupted_in_its_scan_keeps_the_counts(clipgate):
    """A signal handler that raises stops the scan at its back edge: the failure path taken when
    the interpreter's pending work raises between two iterations. The handler raises only
    while the call is under way, so the exception never lands in the harness's own loop.

    Signal delivery by itself moves the counts by one now and then (the same loop over a
    pure-Python scan does too), so a drift of a few is allowed; a leak on this path would
    grow with the hundreds of scans that the alarm stops.
    """

    class Alarm(Exception):
        pass

    armed = types.SimpleNamespace(on=False)
    stopped = []

    def handler(signum, frame):
        if armed.on:
            armed.on = False
            raise Alarm

    store = {f"k{i:05d}": {"user": "u", "exp": FAR} for i in range(2000)}
    hass = store_hass(store)
    mint = clipgate.mint
    undo = patched(clipgate, {"secrets": types.SimpleNamespace(token_urlsafe=lambda n: FIXED)})

    def step():
        armed.on = True
        try:
            mint(hass, "u")
        except Alarm as exc:
            entry = exc.__traceback__.tb_next
            where = entry and (entry.tb_frame.f_code.co_name, entry.tb_lineno)
            if where == ("mint", twin.MINT_SCAN):
                stopped.append(None)
        finally:
            armed.on = False

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    try:
        run(step, WARM_UP)
        before = len(stopped)
        moved = drift(step, CALLS // 10)
        stops = len(stopped) - before
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        undo()
    assert len(store) == 2001  # the fixed token, minted again and again in one place
    assert stops >= 100, f"the alarm stopped only {stops} scans"
    assert abs(moved[0]) <= 4 and abs(moved[1]) <= 4, moved


CYCLES = r"""
import collections, ctypes, gc, importlib, json, sys

module = importlib.import_module("vellora.clipgate")
init = ctypes.PyDLL(module.__loader__.path).PyInit_clipgate
init.restype = ctypes.c_void_p
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
exec_def.restype = ctypes.c_int

def reload():
    importlib.reload(sys.modules["vellora.clipgate"])

def reexecute():
    assert exec_def(sys.modules["vellora.clipgate"], init()) == 0

def reimport():
    del sys.modules["vellora.clipgate"]
    importlib.import_module("vellora.clipgate")

def nothing():
    pass

def run(step, n):
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(n):
        step()
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks

gc.freeze()  # what the imports made: out of every later collection's way
def tracked():
    return collections.Counter(type(o).__name__ for o in gc.get_objects())

tracked() - tracked()  # the first use of Counter sets up things of its own
gc.freeze()  # what the imports made: out of every later collection's way
result = {}
for name, cycle in (("reload", reload), ("re-execution", reexecute), ("re-import", reimport)):
    run(cycle, 10)
    run(nothing, BATCH)
    batches = []
    for _ in range(6):
        base = run(nothing, BATCH)
        before = tracked()
        got = run(cycle, BATCH)
        grown = tracked() - before
        batches.append([got[0] - base[0], got[1] - base[1], dict(grown)])
    result[name] = batches
print(json.dumps(result))
"""


# What one re-import keeps, as the collector sees it: the module, its namespace, its spec and
# loader (and the ModuleSpec's list of submodules being set up), and three functions with their
# annotation dicts; 3.13 leaves a dict of strings untracked, so there only the namespace shows.
KEPT_BY_REIMPORT = {"module": 1, "dict": 4 if sys.version_info >= (3, 14) else 1,
                    "ModuleSpec": 1, "ExtensionFileLoader": 1, "list": 1, "function": 3}


def test_reimport_and_reexecution_grow_only_by_the_kept_modules(package):
    """Each execution of the module body keeps its module alive for good; that, and nothing
    more, stays behind.

    The host's reload does not run the exec slot of a module without state again, and leaves
    nothing. A direct re-execution on the same module object adds one reference to it in the
    kept list, and nothing else: the functions and constants it binds replace the earlier
    ones. A re-import keeps a whole module, the same objects every time (KEPT_BY_REIMPORT).
    Its totals also carry what the host's own import machinery keeps of any re-imported
    extension module, between 1 and 5 objects a time in these interpreters (stdlib modules
    show the same): they may differ by that much between batches.

    The blocks may also differ by one between batches: the kept list's item array grows by
    reallocation and changes allocator when it passes the small-object limit.
    """
    batch = 20
    result = run_python(CYCLES.replace("BATCH", str(batch)), package)
    for name, batches in result.items():
        refs = [b[0] for b in batches]
        blocks = [b[1] for b in batches]
        print(f"{name}: per cycle {refs[0] / batch:g} references, {blocks[0] / batch:g} blocks")
    assert [b[:2] for b in result["reload"]] == [[0, 0]] * 6, result["reload"]
    assert all(b[0] == batch and b[1] in (0, 1) and not b[2] for b in result["re-execution"]), \
        result["re-execution"]
    reimport = result["re-import"]
    assert all(b[2] == {k: v * batch for k, v in KEPT_BY_REIMPORT.items()} for b in reimport), \
        reimport
    refs = [b[0] for b in reimport]
    blocks = [b[1] for b in reimport]
    assert max(refs) - min(refs) <= 4 * batch and max(blocks) - min(blocks) <= 4 * batch + 1, \
        reimport
    assert max(refs) <= 100 * batch and max(blocks) <= 40 * batch, reimport
