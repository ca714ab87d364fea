"""The native clipgate against its interpreted twin, on generated input.

clipgate/clipgate.py is the same module written in Python, line for line. Both are loaded as
submodules of one throw-away package; their `time` and `secrets` are rebound to one fixed clock
and one replayable token source, so that a call of either sees the same world. For each input
both must agree on what the caller can observe: the result, or the exception's type, message,
arguments and traceback lines, and hass.data afterwards.

Bounded here (derandomized, VELLORA_FUZZ_EXAMPLES examples per property, 300 by default);
bench/fuzz runs the long version.
"""

import math
import os
import types
from urllib.parse import quote

import pytest
from aiohttp.test_utils import make_mocked_request
from homeassistant.components.http.const import KEY_AUTHENTICATED
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

from hosts import DOMAIN, Clock, Request as PlainRequest

# Hypothesis's own start-up on 3.14 warns about its own random generator; nothing of ours.
pytestmark = pytest.mark.filterwarnings(
    "ignore:It looks like `register_random` was passed:hypothesis.errors.HypothesisWarning")

EXAMPLES = int(os.environ.get("VELLORA_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    # the bounded run gives the same examples every time; the long run takes
    # its seed from pytest's --hypothesis-seed
    derandomize="VELLORA_FUZZ_EXAMPLES" not in os.environ,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)


@pytest.fixture(scope="module")
def twins(clipgate_and_twin):
    """(native, interpreted): clipgate and its interpreted twin, sharing a clock and tokens."""
    for module in clipgate_and_twin:
        module.time = CLOCK
        module.secrets = TOKENS
    return clipgate_and_twin


class Tokens:
    """token_urlsafe replays `drawn` from its start after each rewind()."""

    def __init__(self):
        self.drawn, self.next = [], 0

    def rewind(self, drawn):
        self.drawn, self.next = list(drawn), 0

    def token_urlsafe(self, nbytes):
        assert nbytes == 24
        token = self.drawn[self.next % len(self.drawn)] if self.drawn else f"t{self.next:031d}"
        self.next += 1
        return token


CLOCK, TOKENS = Clock(0.0), Tokens()


class Opaque:
    """An object with a stable repr, so that two copies of a world print alike."""

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return f"Opaque({self.label!r})"


class Falsy(Opaque):
    def __bool__(self):
        return False


class Exploding(Opaque):
    """Its truth test raises."""

    def __bool__(self):
        raise LookupError(self.label)


class Mapping(dict):
    """A dict subclass: it keeps the functions off their exact-dict paths."""

    def __repr__(self):
        return f"Mapping({dict.__repr__(self)})"


def observe(function, *args):
    """What a caller sees of one call: ("ok", result) or ("raised", details)."""
    try:
        return "ok", function(*args)
    except Exception as exc:  # every failure is compared, whatever it is
        frames = []
        tb = exc.__traceback__.tb_next  # the first entry is this function's own
        while tb is not None:
            code = tb.tb_frame.f_code
            name = os.path.basename(code.co_filename)
            file = "<clipgate>" if name in ("clipgate.py", "clipgate_py.py") else code.co_filename
            frames.append((file, code.co_name, tb.tb_lineno))
            tb = tb.tb_next
        context = type(exc.__context__) if exc.__context__ is not None else None
        return "raised", (type(exc), str(exc), repr(exc.args), frames, context)


def assert_agree(native, interpreted):
    # what was met, for --hypothesis-show-statistics
    event(repr(native[1]) if native[0] == "ok" and isinstance(native[1], bool)
          else native[0] if native[0] == "ok" else f"{native[1][0].__name__} at {native[1][3][:1]}")
    assert native == interpreted
    if native[0] == "ok":  # the same value, and of the same type: True is not 1
        assert type(native[1]) is type(interpreted[1])


# Text that exercises the query rules: separators, escapes, names, any Unicode.
pieces = st.one_of(
    st.text(max_size=12),
    st.text(st.one_of(st.characters(), st.characters(categories=["Cs"])), max_size=6),  # surrogates
    st.sampled_from(["?", "&", "=", "??", "&&", "?&", "&?", "==", ";", "+", "#", " ", "%", "%3F",
                     "%3f", "%26", "%3D", "%25", "%2", "%zz", "%E2%9C%93", "%ff", "%C3", "%00",
                     "mediaToken", "mediaToken=", "mediatoken=", "media%54oken=", "a=1", "\u2713"]),
    st.text("?&=%+;", max_size=20),
    st.integers(0, 255).map(lambda b: f"%{b:02X}"),
)
long_runs = st.tuples(st.sampled_from(["?", "&", "?&", "a=", "mediaToken=x?", "%3F", "\u2713="]),
                      st.integers(200, 5000)).map(lambda t: t[0] * t[1])
queries = st.one_of(st.lists(pieces, max_size=25).map("".join),
                    st.lists(st.one_of(pieces, long_runs), max_size=4).map("".join))


class Replacing(str):
    """A str whose own replace the parser must call."""

    def replace(self, old, new):
        return [(old, new), (str(self), "")]


arguments = st.one_of(
    queries, queries, queries, queries,
    queries.map(Replacing),
    st.sampled_from([None, 5, 1.5, b"a=1?b=2", bytearray(b"?"), ["a=1"], ("a", "1")]),
)


@FUZZ
@given(arguments)
def test_parse_query_agrees(twins, argument):
    native, interpreted = twins
    assert_agree(observe(native.parse_query, argument), observe(interpreted.parse_query, argument))


# Entries of a token store, relative to the clock reading `now`.
def entries(now):
    user = st.one_of(st.text(max_size=8), st.none(), st.integers())
    later = st.one_of(st.floats(1e-6, 1e9), st.integers(1, 10**9))
    exp_values = st.one_of(
        later.map(lambda d: now + d),                       # live
        later.map(lambda d: now - d),                       # expired
        st.just(now),                                       # expires exactly now
        st.sampled_from([math.nan, math.inf, -math.inf, True, False]),
        st.integers(-(2**70), 2**70),
        st.sampled_from([None, "soon", b"1", Opaque("exp")]),  # does not compare
    )
    well_formed = st.builds(lambda u, e: {"user": u, "exp": e}, user, exp_values)
    return st.one_of(
        well_formed,
        well_formed,
        st.builds(lambda e: {"exp": e}, exp_values),
        st.builds(lambda u: {"user": u}, user),             # no "exp"
        st.builds(lambda u, e: Mapping(user=u, exp=e), user, exp_values),
        st.sampled_from([{}, None, 0, 7, "", "exp", [], [1, 2], Opaque("entry"), Falsy("entry"),
                         Exploding("entry")]),
    )


tokens = st.one_of(
    st.text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", min_size=32,
            max_size=32),
    st.text(max_size=10),
)
clocks = st.one_of(st.floats(-1e12, 1e12), st.integers(-(10**12), 10**12),
                   st.sampled_from([0.0, 1_700_000_000.25, math.nan]))


@st.composite
def worlds(draw):
    """(clock reading, hass.data builder, store keys): a world that can be built twice alike."""
    now = draw(clocks)
    store = draw(st.lists(st.tuples(st.one_of(tokens, st.integers(), st.none()), entries(now)),
                          max_size=12))
    shape = draw(st.sampled_from(["store"] * 12 + ["subclass", "no store", "no domain",
                                                   "store None", "store list", "domain None",
                                                   "data none", "no data"]))
    extra = draw(st.booleans())  # other keys of the integration's own dict

    def build():
        # entries are built afresh for each twin, so that neither sees the other's changes
        rebuilt = [(key, rebuild(entry)) for key, entry in store]
        tokens = Mapping(rebuilt) if shape == "subclass" else dict(rebuilt)
        level = {"other": [1]} if extra else {}
        if shape in ("store", "subclass"):
            level["media_tokens"] = tokens
        elif shape == "store None":
            level["media_tokens"] = None
        elif shape == "store list":
            level["media_tokens"] = list(tokens)
        data = {"unrelated": 1}
        if shape == "domain None":
            data[DOMAIN] = None
        elif shape != "no domain":
            data[DOMAIN] = level
        if shape == "data none":
            return types.SimpleNamespace(data=None)
        if shape == "no data":
            return types.SimpleNamespace()
        return types.SimpleNamespace(data=data)

    return now, build, [key for key, _ in store if isinstance(key, str)]


def rebuild(entry):
    if isinstance(entry, Mapping):
        return Mapping(entry)
    if isinstance(entry, (dict, list)):
        return type(entry)(entry)
    return entry


def snapshot(hass):
    return repr(vars(hass))


@FUZZ
@given(worlds(), st.lists(st.one_of(tokens, st.integers()), max_size=3),
       st.one_of(st.text(max_size=8), st.none(), st.integers()), st.data())
def test_mint_agrees(twins, world, drawn, user_id, data):
    native, interpreted = twins
    now, build, keys = world
    if keys and data.draw(st.booleans()):
        drawn = [data.draw(st.sampled_from(keys))] + drawn  # a token that is already stored
    CLOCK.now = now
    seen = []
    for module in (native, interpreted):
        hass = build()
        TOKENS.rewind(drawn)
        seen.append((observe(module.mint, hass, user_id), snapshot(hass)))
    assert_agree(seen[0][0], seen[1][0])
    assert seen[0][1] == seen[1][1]


flags = st.one_of(st.just("absent"), st.just("absent"), st.booleans(),
                  st.sampled_from([None, 0, 1, "", "yes", [], [0], Falsy("flag"),
                                   Exploding("flag")]))


@st.composite
def check_cases(draw):
    """(clock reading, hass builder, request): queries that often name stored tokens."""
    now, build, keys = draw(worlds())
    token = st.sampled_from(keys) if keys else tokens
    value = st.one_of(
        token, token, token, token, token, token, token, token,
        token.map(lambda t: quote(t, safe="")),
        token.map(lambda t: "".join(f"%{b:02X}" for b in t.encode("utf-8", "surrogatepass"))),
        token.map(lambda t: t[:-1]), token.map(lambda t: t + "x"), token.map(str.swapcase),
        pieces, st.just(""),
    )
    name = st.sampled_from(["mediaToken"] * 10 + ["mediatoken", "MEDIATOKEN", "media%54oken",
                                                 "mediaToken ", "%6DediaToken", "mediaToken%00"])
    field = st.tuples(name, st.sampled_from(["="] * 9 + [""]), value).map("".join)
    separators = st.sampled_from(["&"] * 4 + ["?"] * 2 + ["??", "&&", "?&", ";", ""])
    # some text, the field that names a token, then maybe more fields, which may name another
    before = draw(st.lists(st.tuples(separators, pieces), max_size=4))
    after = draw(st.lists(st.tuples(separators, st.one_of(pieces, field)), max_size=2))
    query = "".join(sep + text for sep, text in before)
    query += draw(st.sampled_from(["&", "?", ""])) + draw(field)
    query += "".join(sep + text for sep, text in after)
    flag = draw(flags)
    kind = draw(st.sampled_from(["plain"] * 6 + ["aiohttp"] * 3 + ["no query_string", "no get"]))

    def request():
        if kind == "no query_string":
            return types.SimpleNamespace(get=lambda key: True)
        if kind == "no get":
            return types.SimpleNamespace(query_string=query)
        made = None
        if kind == "aiohttp":
            try:
                made = make_mocked_request("GET", "/api/vellora/audio/1?" + query)
            except (ValueError, UnicodeError):
                pass  # not a URL aiohttp can hold: the plain request takes it as it is
        if made is None:
            made = PlainRequest(query)
        if flag != "absent":
            made[KEY_AUTHENTICATED] = flag
        return made

    return now, build, request


@FUZZ
@given(check_cases())
def test_check_agrees(twins, case):
    native, interpreted = twins
    now, build, request = case
    CLOCK.now = now
    seen = []
    for module in (native, interpreted):
        hass = build()
        before = snapshot(hass)
        seen.append(observe(module.check, hass, request()))
        assert snapshot(hass) == before  # check never writes
    assert_agree(*seen)


def last_token(interpreted, query_string):
    """The last mediaToken value, as the twin's parse_query reads the query."""
    values = [v for k, v in interpreted.parse_query(query_string) if k == "mediaToken"]
    return values[-1] if values else None


@FUZZ
@given(check_cases())
def test_check_admits_only_a_live_token_or_the_host_s_word(twins, case):
    native, interpreted = twins
    now, build, make_request = case
    CLOCK.now = now
    hass, request = build(), make_request()
    outcome = observe(native.check, hass, request)
    assume(outcome[0] == "ok")  # a failure admits nobody; test_check_agrees judges it
    token = last_token(interpreted, request.query_string)
    store = getattr(hass, "data", None) or {}
    store = (store.get(DOMAIN) or {}).get("media_tokens") or {}
    entry = store.get(token) if token else None
    live = bool(entry) and entry["exp"] > now
    assert outcome[1] is bool(live or request.get(KEY_AUTHENTICATED))
