"""The cases the benchmark measures, built the same way for the timing and the counting runs.

A case is one function (native clipgate, the interpreted equivalent, or the floor) applied to
fixed arguments. Each case gives a loop: `loop(n)` makes n calls and returns nothing, and
`timed(n)` makes n calls and returns the seconds they took (for mint, only the mint calls:
the store is put back to its size between calls, outside the timed region).
"""

import gc
import importlib
import secrets
import sys
import time
import warnings

DOMAIN = "vellora"
MINT_SIZES = (0, 1000, 10000, 100000)
UNROLL = 10  # calls per iteration of a check/parse_query loop, so the loop itself costs ~nothing

# What the floor is, in words; printed with the results.
FLOOR = (
    "floor = the host operations check must make, as one METH_FASTCALL C function (bench/helper.cpp) "
    "with every module-level name bound in advance: request.query_string; str.replace('?', '&'); "
    "parse_qsl(..., keep_blank_values=True); a new dict from the pairs; its item QUERY_PARAM; and on "
    "the token path hass.data, two get(key, {}) with fresh {} (exact dicts read directly), "
    "store.get(token), entry['exp'], time.time() (module attribute, called), the float compare; "
    "else request.get(KEY_AUTHENTICATED) and its truth value. No argument binding, no name "
    "reads, no traceback provisions, no bound-method objects."
)


class Hass:
    """Stands for HomeAssistant: a plain object whose instance attribute `data` is a dict
    (HomeAssistant.data is a HassDict, which is dict at run time)."""

    def __init__(self):
        self.data = {}


def load(pkg_parent):
    """The three implementations: native clipgate, the interpreted module, the helper."""
    if pkg_parent not in sys.path:
        sys.path.insert(0, pkg_parent)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        native = importlib.import_module("vellora.clipgate")
        interp = importlib.import_module("vellora.clipgate_py")
    helper = importlib.import_module("_vbench")
    from urllib.parse import parse_qsl

    helper.setup(parse_qsl, time, native.DOMAIN, native.KEY_AUTHENTICATED, native.QUERY_PARAM)
    return native, interp, helper


def request(query, authenticated, key):
    from aiohttp.test_utils import make_mocked_request

    path = "/api/vellora/media/track/42" + ("?" + query if query else "")
    req = make_mocked_request("GET", path)
    with warnings.catch_warnings():
        # aiohttp 3.14 prefers RequestKey objects; Home Assistant's middleware stores its str key
        warnings.simplefilter("ignore")
        req[key] = authenticated  # the host's auth middleware sets it on every request
    assert req.query_string == query
    return req


def live_store(size, now):
    """A token store of `size` live entries, as mint makes them, that no mint will purge."""
    return {secrets.token_urlsafe(24): {"user": "bench-user", "exp": now + 1e9} for _ in range(size)}


def _unrolled(fn, a, b, count):
    """loop(n) and timed(n) over n calls of fn(a[, b]), UNROLL calls per iteration."""
    call = "f(a, b)" if count == 2 else "f(a)"
    body = "; ".join([call] * UNROLL)
    src = (
        f"def loop(n, f=f, a=a, b=b):\n    for _ in range(n // {UNROLL}):\n        {body}\n"
        f"def timed(n, f=f, a=a, b=b, clock=clock):\n    t0 = clock()\n"
        f"    for _ in range(n // {UNROLL}):\n        {body}\n    return clock() - t0\n"
    )
    ns = {"f": fn, "a": a, "b": b, "clock": time.perf_counter}
    exec(src, ns)
    return ns["loop"], ns["timed"]


def _mint_loops(fn, hass, store):
    def loop(n, f=fn, h=hass, pop=store.popitem):
        for _ in range(n):
            f(h, "bench-user")
            pop()  # the new token, which mint stored last: the store keeps its size

    def timed(n, f=fn, h=hass, pop=store.popitem, clock=time.perf_counter):
        total = 0.0
        for _ in range(n):
            t0 = clock()
            f(h, "bench-user")
            total += clock() - t0
            pop()
        return total

    return loop, timed


class Case:
    def __init__(self, name, group, impl, loop, timed, *, size=None, unroll=1, check=None):
        self.name, self.group, self.impl = name, group, impl
        self.loop, self.timed = loop, timed
        self.size = size
        self.unroll = unroll  # counts must be multiples of this
        self.check = check    # the expected result, verified once before measuring

    def __repr__(self):
        return f"<Case {self.name}>"


def build(pkg_parent):
    """Every case, grouped: [(group, [Case...])...], native first in each group."""
    native, interp, helper = load(pkg_parent)
    key = native.KEY_AUTHENTICATED
    impls = {"native": native, "interp": interp}
    groups = []

    # check: one hass whose store holds a live and an expired token (check never removes one)
    hass = Hass()
    live = native.mint(hass, "bench-user")["token"]
    expired = secrets.token_urlsafe(24)
    store = hass.data[DOMAIN]["media_tokens"]
    store[expired] = {"user": "bench-user", "exp": time.time() - 60.0}
    check_cases = [
        ("check/no-token", request("", True, key), True),            # a Bearer client: no query
        ("check/live", request(f"mediaToken={live}", False, key), True),
        ("check/expired", request(f"mediaToken={expired}", False, key), False),
        ("check/glued", request(f"size=300?mediaToken={live}", False, key), True),
    ]
    for group, req, expected in check_cases:
        cases = []
        for impl, fn in (("native", native.check), ("interp", interp.check),
                         ("floor", helper.floor_check)):
            loop, timed = _unrolled(fn, hass, req, 2)
            cases.append(Case(f"{group}/{impl}", group, impl, loop, timed, unroll=UNROLL,
                              check=(lambda fn=fn, req=req: fn(hass, req), expected)))
        groups.append((group, cases))

    query = f"size=300?mediaToken={live}"
    expected_pairs = [("size", "300"), ("mediaToken", live)]
    cases = []
    for impl, fn in (("native", native.parse_query), ("interp", interp.parse_query),
                     ("floor", helper.floor_parse_query)):
        loop, timed = _unrolled(fn, query, None, 1)
        cases.append(Case(f"parse_query/{impl}", "parse_query", impl, loop, timed, unroll=UNROLL,
                          check=(lambda fn=fn: fn(query), expected_pairs)))
    groups.append(("parse_query", cases))

    now = time.time()
    for size in MINT_SIZES:
        group = f"mint/{size}"
        cases = []
        for impl in ("native", "interp"):
            h = Hass()
            s = live_store(size, now)
            h.data[DOMAIN] = {"media_tokens": s}
            loop, timed = _mint_loops(impls[impl].mint, h, s)
            cases.append(Case(f"{group}/{impl}", group, impl, loop, timed, size=size,
                              check=(lambda s=s, size=size: len(s), size)))
        groups.append((group, cases))

    # Everything built so far lives for the whole run: keep the collector from walking the
    # stores (100 000 entry dicts) whenever a measured call happens to trigger a collection.
    gc.collect()
    gc.freeze()
    return groups, helper


def verify(groups):
    """Every case computes what it should before anything is measured."""
    for _, cases in groups:
        for case in cases:
            fn, expected = case.check
            case.loop(case.unroll)
            got = fn()
            if got != expected:
                raise AssertionError(f"{case.name}: got {got!r}, expected {expected!r}")
