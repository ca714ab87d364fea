"""check: the answer for each kind of request, what it reads of host objects, how it fails.

Requests are real aiohttp requests, marked under Home Assistant's own KEY_AUTHENTICATED as the
host's middleware marks them. `hass` is a small object with a `data` attribute, all that check
uses of it; check behind a real Home Assistant instance is the end-to-end suite's job. Where a
test needs to see every read and call, a recording stand-in takes the request's place.
"""

import builtins
import copy
import math
import types

import pytest
from homeassistant.components.http.const import KEY_AUTHENTICATED

import twin
from twin import CHECK_ENTRY, CHECK_FLAG, CHECK_LEVELS, CHECK_LIVE, CHECK_PARSE, CHECK_TOKEN
from hosts import (
    ABSENT, DOMAIN, T, BadBool, Bare, Boom, Clock, Recorded, assert_raised_at, boom, error_of,
    hass_with, hass_with_store, recorded_clock, request, table)

TTL = twin.VALUES["TOKEN_TTL"]

LIVE = "Lv3_f9-kQ0pZ8wXy2RtUe1aBcDdEeFfG"
JUST = "Js7_h2-mN4oP6qR8sT0uV2wX4yZ6aB8c"  # expires one step of the float after the clock
AT_CLOCK = "At9_k1-lM3nO5pQ7rS9tU1vW3xY5zA7b"
EXPIRED = "Ex5_d3-eF5gH7iJ9kL1mN3oP5qR7sT9u"
FALSY = "Fa1_s5-yT7uI9oP1aS3dF5gH7jK9lZ1x"  # its entry is empty
ONLY_EXP = "On2_e4-xP6rT8yU0iO2pA4sD6fG8hJ0k"
NOBODY = "Nb4_u6-sR8eE0rR2nN4oO6nN8eE0xX2y"  # issued for user None
UNKNOWN = "Un8_k0-nO2wW4nN6tT8oO0kK2eE4nN6z"


def tokens():
    return {
        LIVE: {"user": "u1", "exp": T + 1},
        JUST: {"user": "u1", "exp": math.nextafter(T, math.inf)},
        AT_CLOCK: {"user": "u1", "exp": T},
        EXPIRED: {"user": "u1", "exp": T - 1},
        FALSY: {},
        ONLY_EXP: {"exp": T + TTL},
        NOBODY: {"user": None, "exp": T + 1},
    }


# -- the answer ---------------------------------------------------------------------------

OUTCOMES = {
    "empty query": ("", False),
    "no mediaToken": ("track=5&page=", False),
    "empty value": ("mediaToken=", False),
    "bare name": ("mediaToken", False),
    "live": (f"mediaToken={LIVE}", True),
    "later by one step": (f"mediaToken={JUST}", True),
    "entry with only exp": (f"mediaToken={ONLY_EXP}", True),
    "entry for user None": (f"mediaToken={NOBODY}", True),
    "not in the store": (f"mediaToken={UNKNOWN}", False),
    "false entry": (f"mediaToken={FALSY}", False),
    "exp equals the clock": (f"mediaToken={AT_CLOCK}", False),
    "expired": (f"mediaToken={EXPIRED}", False),
    "glued with ?": (f"a=1?mediaToken={LIVE}", True),
    "glued on both sides": (f"a=1?mediaToken={LIVE}?b=2", True),
    "live then unknown": (f"mediaToken={LIVE}&mediaToken={UNKNOWN}", False),
    "unknown then live": (f"mediaToken={UNKNOWN}&mediaToken={LIVE}", True),
    "live then empty": (f"mediaToken={LIVE}&mediaToken=", False),
    "live then bare": (f"mediaToken={LIVE}&mediaToken", False),
    "lower-case name": (f"mediatoken={LIVE}", False),
    "upper-case name": (f"MEDIATOKEN={LIVE}", False),
    "name matched after decoding": (f"media%54oken={LIVE}", True),
    "value with a stray suffix": (f"mediaToken={LIVE}x", False),
}


@pytest.mark.parametrize("flag", [ABSENT, False, True], ids=["unmarked", "marked false", "marked true"])
@table(("query", "by_token"), OUTCOMES)
def test_the_answer_and_that_nothing_changes(clipgate, clock, query, by_token, flag):
    store = tokens()
    hass = hass_with_store(store)
    level = hass.data[DOMAIN]
    entries = dict(store)
    snapshot = copy.deepcopy(hass.data)
    result = clipgate.check(hass, request(query, flag))
    assert result is (True if by_token else flag is True)
    assert hass.data == snapshot and hass.data[DOMAIN] is level and level["media_tokens"] is store
    assert list(store) == list(entries) and all(store[t] is entries[t] for t in entries)


@pytest.mark.parametrize(
    ("flag", "expected"),
    [(ABSENT, False), (None, False), (False, False), (0, False), ("", False), ([], False),
     (True, True), (1, True), ("x", True), ([0], True), (object(), True)],
    ids=["absent", "None", "False", "0", "empty str", "empty list", "True", "1", "str", "list",
         "object"],
)
@pytest.mark.parametrize("query", ["", f"mediaToken={UNKNOWN}", f"mediaToken={EXPIRED}"])
def test_the_host_flag_counts_by_its_truth_value_and_the_answer_is_a_bool(
        clipgate, clock, query, flag, expected):
    assert clipgate.check(hass_with_store(tokens()), request(query, flag)) is expected


class Untouchable:
    """A hass that records every attribute read and has no data."""

    def __init__(self):
        object.__setattr__(self, "reads", [])

    def __getattribute__(self, name):
        object.__getattribute__(self, "reads").append(name)
        raise AttributeError(name)


@pytest.mark.parametrize("query", ["", "mediaToken=", "mediaToken", f"mediaToken={LIVE}&mediaToken="])
@pytest.mark.parametrize("flag", [ABSENT, True])
def test_without_a_token_hass_is_not_touched(clipgate, clock, query, flag):
    hass = Untouchable()
    assert clipgate.check(hass, request(query, flag)) is (flag is True)
    assert object.__getattribute__(hass, "reads") == []
    assert clipgate.check(Bare(), request(query, flag)) is (flag is True)


@pytest.mark.parametrize(
    "data", [{}, {"other": 1}, {DOMAIN: {}}, {DOMAIN: {"other": {LIVE: {"exp": T + 1}}}}],
    ids=["empty data", "other keys", "empty integration dict", "no store"],
)
def test_a_missing_level_is_not_created(clipgate, clock, data):
    snapshot = copy.deepcopy(data)
    assert clipgate.check(hass_with(data), request(f"mediaToken={LIVE}")) is False
    assert clipgate.check(hass_with(data), request(f"mediaToken={LIVE}", True)) is True
    assert data == snapshot and list(data) == list(snapshot)


def test_a_token_admits_any_number_of_requests_and_an_expired_one_stays(clipgate, clock):
    store = tokens()
    hass = hass_with_store(store)
    assert [clipgate.check(hass, request(f"mediaToken={LIVE}")) for _ in range(5)] == [True] * 5
    assert [clipgate.check(hass, request(f"mediaToken={EXPIRED}")) for _ in range(2)] == [False] * 2
    assert store[LIVE] == {"user": "u1", "exp": T + 1}
    assert store[EXPIRED] == {"user": "u1", "exp": T - 1}


def test_a_token_from_mint_admits_until_the_clock_reaches_its_expiry(clipgate, clock):
    data = {}
    token = clipgate.mint(hass_with(data), "u")["token"]
    assert clipgate.check(hass_with(data), request(f"mediaToken={token}")) is True
    clock.now = T + TTL
    assert clipgate.check(hass_with(data), request(f"mediaToken={token}")) is False
    assert token in data[DOMAIN]["media_tokens"]


class Params:
    """A mapping that is not a dict: dict() takes it through keys() and item access."""

    def __init__(self, content):
        self.content = content

    def keys(self):
        return list(self.content)

    def __getitem__(self, key):
        return self.content[key]


ELSEWHERE = "Ew6_a8-bC0dE2fG4hI6jK8lM0nO2pQ4r"

REBINDINGS = {
    "QUERY_PARAM names the parameter": (
        lambda m, mp: mp.setattr(m, "QUERY_PARAM", "t"), f"t={LIVE}", ABSENT, True),
    "QUERY_PARAM leaves mediaToken unread": (
        lambda m, mp: mp.setattr(m, "QUERY_PARAM", "t"), f"mediaToken={LIVE}", ABSENT, False),
    "a later clock refuses": (
        lambda m, mp: mp.setattr(m, "time", Clock(T + 1)), f"mediaToken={LIVE}", ABSENT, False),
    "an earlier clock admits": (
        lambda m, mp: mp.setattr(m, "time", Clock(T - 1e-3)), f"mediaToken={AT_CLOCK}", ABSENT, True),
    "parse_query gives the pairs": (
        lambda m, mp: mp.setattr(m, "parse_query", lambda qs: [("mediaToken", LIVE)]), "", ABSENT,
        True),
    "parse_query gives a dict": (
        lambda m, mp: mp.setattr(m, "parse_query", lambda qs: {"mediaToken": LIVE}), "", ABSENT,
        True),
    "parse_query gives a mapping": (
        lambda m, mp: mp.setattr(m, "parse_query", lambda qs: Params({"mediaToken": LIVE})), "",
        ABSENT, True),
    "parse_query gives pairs of any kind": (
        lambda m, mp: mp.setattr(m, "parse_query", lambda qs: [["mediaToken", LIVE], "xy"]), "",
        ABSENT, True),
    "DOMAIN finds another store": (
        lambda m, mp: mp.setattr(m, "DOMAIN", "elsewhere"), f"mediaToken={ELSEWHERE}", ABSENT, True),
    "DOMAIN leaves the integration's store": (
        lambda m, mp: mp.setattr(m, "DOMAIN", "elsewhere"), f"mediaToken={LIVE}", ABSENT, False),
    "KEY_AUTHENTICATED names the flag": (
        lambda m, mp: mp.setattr(m, "KEY_AUTHENTICATED", "vellora_seen"), "", ("vellora_seen", 1),
        True),
    "KEY_AUTHENTICATED leaves the host's flag unread": (
        lambda m, mp: mp.setattr(m, "KEY_AUTHENTICATED", "vellora_seen"), "",
        (KEY_AUTHENTICATED, True), False),
}


@table(("patch", "query", "flag", "expected"), REBINDINGS)
def test_rebinding_a_module_name_changes_the_next_call(
        clipgate, clock, monkeypatch, patch, query, flag, expected):
    data = {DOMAIN: {"media_tokens": tokens()},
            "elsewhere": {"media_tokens": {ELSEWHERE: {"exp": T + 1}}}}
    req = request(query) if flag is ABSENT else request(query, flag[1], key=flag[0])
    assert clipgate.check(hass_with(data), req) is not expected  # as bound by the import
    patch(clipgate, monkeypatch)
    assert clipgate.check(hass_with(data), req) is expected


@pytest.mark.parametrize("where", ["builtins", "module"])
def test_dict_and_bool_are_not_looked_up_by_name(clipgate, clock, monkeypatch, where):
    hass = hass_with_store(tokens())
    cases = [(f"mediaToken={LIVE}", ABSENT, True), (f"mediaToken={UNKNOWN}", 1, True),
             ("", ABSENT, False), (f"mediaToken={EXPIRED}", "", False)]
    requests = [request(query, flag) for query, flag, _ in cases]
    for req in requests:
        req.query_string  # the request caches it before the names change

    def refuse(*args, **kwargs):
        raise AssertionError("looked up by name")

    target = builtins if where == "builtins" else clipgate
    with monkeypatch.context() as patched:
        patched.setattr(target, "dict", refuse, raising=False)
        patched.setattr(target, "bool", refuse, raising=False)
        results = [clipgate.check(hass, req) for req in requests]
    assert results == [expected for _, _, expected in cases]


# -- the order of reads and calls -------------------------------------------------------------


class Level(Recorded):
    """A level of hass.data or the store: get with a dict's behaviour."""

    def __init__(self, log, label, content, passed):
        super().__init__(log, label)
        self._content, self._passed = content, passed

    def get(self, *args, **kwargs):
        self._called("get", args, kwargs)
        self._passed.extend(args[1:])
        return self._content.get(*args)


class Entry(Recorded):
    def __init__(self, log, content):
        super().__init__(log, "entry")
        self._content = content

    def __len__(self):
        self._log.append(("len(entry)",))
        return len(self._content)

    def __getitem__(self, key):
        self._log.append(("entry[]", key))
        return self._content[key]


def head(query):
    return ["request.query_string", ("parse_query", (query,), {})]


def lookup(token):
    return [
        "hass.data",
        "data.get", ("data.get", (DOMAIN, "new {}"), {}),
        "level.get", ("level.get", ("media_tokens", "new {}"), {}),
        "store.get", ("store.get", (token,), {}),
    ]


TRUTH = [("len(entry)",)]
EXP = [("entry[]", "exp"), "clock.time", ("clock.time", (), {})]
FLAG = ["request.get", ("request.get", (KEY_AUTHENTICATED,), {})]

ORDERS = {
    "no token": ("", head("") + FLAG),
    "unknown token": (UNKNOWN, head(f"mediaToken={UNKNOWN}") + lookup(UNKNOWN) + FLAG),
    "empty entry": (FALSY, head(f"mediaToken={FALSY}") + lookup(FALSY) + TRUTH + FLAG),
    "expired token": (EXPIRED, head(f"mediaToken={EXPIRED}") + lookup(EXPIRED) + TRUTH + EXP + FLAG),
    "live token": (LIVE, head(f"mediaToken={LIVE}") + lookup(LIVE) + TRUTH + EXP),
}


@table(("token", "expected"), ORDERS)
def test_the_reads_and_calls_and_their_order(clipgate, monkeypatch, token, expected):
    log, passed = [], []
    real_parse_query = clipgate.parse_query

    def parse_query(*args, **kwargs):
        log.append(("parse_query", args, kwargs))
        return real_parse_query(*args, **kwargs)

    def flag(*args, **kwargs):
        log.append(("request.get", args, kwargs))
        return None

    monkeypatch.setattr(clipgate, "parse_query", parse_query)
    monkeypatch.setattr(clipgate, "time", recorded_clock(log))
    store = Level(log, "store", {t: Entry(log, e) for t, e in tokens().items()}, passed)
    level = Level(log, "level", {"media_tokens": store}, passed)
    hass = Recorded(log, "hass", data=Level(log, "data", {DOMAIN: level}, passed))
    req = Recorded(log, "request", query_string=f"mediaToken={token}" if token else "", get=flag)

    assert clipgate.check(hass, req) is (token == LIVE)
    assert log == expected
    # the defaults passed are new empty dicts, one per get, and stay empty
    assert all(type(d) is dict and d == {} for d in passed)
    assert len({id(d) for d in passed}) == len(passed) == (2 if token else 0)


# -- failures: the line and the exception; nothing changes -----------------------------------


class NoQuery:
    pass


class QueryOnly:
    """A request with a query and nothing else."""

    query_string = ""

    def __init__(self, query=""):
        self.query_string = query


class DataProperty:
    @property
    def data(self):
        raise Boom


class UnhashableKey:
    def __hash__(self):
        raise Boom


class RaisingKeys:
    def keys(self):
        raise Boom


class RaisingItems:
    def keys(self):
        return ["mediaToken"]

    def __getitem__(self, key):
        raise Boom(key)


class Exp:
    def __init__(self, gt):
        self.gt = gt

    def __gt__(self, other):
        return self.gt(other)


def exp_of(entry):
    return entry["exp"]


def shape(value):
    """Keys in order and the very objects held, level by level."""
    if type(value) is dict:
        return [(key, shape(item)) for key, item in value.items()]
    return id(value)


def std(query=f"mediaToken={LIVE}", flag=ABSENT, store=ABSENT, data=None, req=None):
    """The standard hass and request of a failure case, with the parts that differ."""
    if data is None:
        data = {DOMAIN: {"media_tokens": tokens() if store is ABSENT else store}}
    return hass_with(data), request(query, flag) if req is None else req


def parses_to(result):
    return lambda m, mp: mp.setattr(m, "parse_query", lambda qs: result)


def then(*steps):
    def build(m, mp):
        out = None
        for step in steps:
            out = step(m, mp) or out
        return out
    return build


gone = lambda name: lambda m, mp: mp.delattr(m, name)
bound = lambda name, value: lambda m, mp: mp.setattr(m, name, value)
parts = lambda **kw: lambda m, mp: std(**kw)


FAULTS = {
    "parse_query unresolvable": (
        then(gone("parse_query"), parts()), NameError, "name 'parse_query' is not defined", CHECK_PARSE,
        True),
    "parse_query resolved before query_string": (
        then(gone("parse_query"), parts(req=NoQuery())), NameError,
        "name 'parse_query' is not defined", CHECK_PARSE, True),
    "request without query_string": (
        parts(req=NoQuery()), AttributeError, "'NoQuery' object has no attribute 'query_string'",
        CHECK_PARSE, True),
    "query_string None": (
        parts(req=QueryOnly(None)), AttributeError, "'NoneType' object has no attribute 'replace'",
        CHECK_PARSE, False),
    "query_string bytes": (
        parts(req=QueryOnly(b"mediaToken=x")), TypeError,
        lambda: b"".replace("?", "&"), CHECK_PARSE, False),
    "parse_query raises": (then(bound("parse_query", boom), parts()), Boom, None, CHECK_PARSE, False),
    "result not iterable": (then(parses_to(5), parts()), TypeError, lambda: dict(5), CHECK_PARSE, True),
    "result None": (then(parses_to(None), parts()), TypeError, lambda: dict(None), CHECK_PARSE, True),
    "element not a sequence": (
        then(parses_to([5]), parts()), TypeError, lambda: dict([5]), CHECK_PARSE, True),
    "element of one": (
        then(parses_to([("mediaToken",)]), parts()), ValueError, lambda: dict([("mediaToken",)]),
        CHECK_PARSE, True),
    "element of three": (
        then(parses_to([("a", "b", "c")]), parts()), ValueError, lambda: dict([("a", "b", "c")]),
        CHECK_PARSE, True),
    "element a str of three": (
        then(parses_to(["abc"]), parts()), ValueError, lambda: dict(["abc"]), CHECK_PARSE, True),
    "keys() of a mapping raises": (
        then(parses_to(RaisingKeys()), parts()), Boom, None, CHECK_PARSE, False),
    "item of a mapping raises": (
        then(parses_to(RaisingItems()), parts()), Boom, None, CHECK_PARSE, False),
    "the result is read before QUERY_PARAM": (
        then(gone("QUERY_PARAM"), parses_to([5]), parts()), TypeError, lambda: dict([5]),
        CHECK_PARSE, True),
    "QUERY_PARAM unresolvable": (
        then(gone("QUERY_PARAM"), parts()), NameError, "name 'QUERY_PARAM' is not defined", CHECK_PARSE,
        True),
    "QUERY_PARAM unhashable": (
        then(bound("QUERY_PARAM", []), parts()), TypeError, lambda: {}.get([]), CHECK_PARSE, True),
    "QUERY_PARAM's hash raises": (
        then(bound("QUERY_PARAM", UnhashableKey()), parts()), Boom, None, CHECK_PARSE, False),
    "token's truth raises (pairs)": (
        then(parses_to([("mediaToken", BadBool())]), parts()), Boom, None, CHECK_TOKEN, False),
    "token's truth raises (mapping)": (
        then(parses_to({"mediaToken": BadBool()}), parts()), Boom, None, CHECK_TOKEN, False),
    "hass without data": (
        lambda m, mp: (Bare(), request(f"mediaToken={LIVE}")), AttributeError,
        "'Bare' object has no attribute 'data'", CHECK_LEVELS, True),
    "reading data raises": (
        lambda m, mp: (DataProperty(), request(f"mediaToken={LIVE}")), Boom, None, CHECK_LEVELS, False),
    "data without get": (
        parts(data=["a", "list"]), AttributeError, "'list' object has no attribute 'get'",
        CHECK_LEVELS, True),
    "integration level without get": (
        parts(data={DOMAIN: ("a", "tuple")}), AttributeError,
        "'tuple' object has no attribute 'get'", CHECK_LEVELS, True),
    "DOMAIN unresolvable": (
        then(gone("DOMAIN"), parts()), NameError, "name 'DOMAIN' is not defined", CHECK_LEVELS, True),
    "get read before DOMAIN": (
        then(gone("DOMAIN"), parts(data=())), AttributeError,
        "'tuple' object has no attribute 'get'", CHECK_LEVELS, True),
    "DOMAIN unhashable": (
        then(bound("DOMAIN", []), parts()), TypeError, lambda: {}.get([], {}), CHECK_LEVELS, True),
    "get of data raises": (
        parts(data=types.SimpleNamespace(get=boom)), Boom, None, CHECK_LEVELS, False),
    "get of the integration level raises": (
        parts(data={DOMAIN: types.SimpleNamespace(get=boom)}), Boom, None, CHECK_LEVELS, False),
    "None under media_tokens": (
        parts(store=None), AttributeError, "'NoneType' object has no attribute 'get'", CHECK_ENTRY,
        True),
    "get of the store raises": (
        parts(store=types.SimpleNamespace(get=boom)), Boom, None, CHECK_ENTRY, False),
    "token unhashable": (
        then(parses_to([("mediaToken", ["x"])]), parts()), TypeError, lambda: {}.get(["x"]),
        CHECK_ENTRY,
        True),
    "entry's truth raises": (parts(store={LIVE: BadBool()}), Boom, None, CHECK_LIVE, False),
    "entry not subscriptable": (
        parts(store={LIVE: 5}), TypeError, "'int' object is not subscriptable", CHECK_LIVE, True),
    "entry a list": (parts(store={LIVE: [1]}), TypeError, lambda: exp_of([1]), CHECK_LIVE, True),
    "entry without exp": (parts(store={LIVE: {"user": "u"}}), KeyError, "exp", CHECK_LIVE, True),
    "exp read before the clock": (
        then(gone("time"), parts(store={LIVE: {"user": "u"}})), KeyError, "exp", CHECK_LIVE, True),
    "time unresolvable": (
        then(gone("time"), parts()), NameError, "name 'time' is not defined", CHECK_LIVE, True),
    "time without time()": (
        then(bound("time", object()), parts()), AttributeError,
        "'object' object has no attribute 'time'", CHECK_LIVE, True),
    "time() raises": (
        then(bound("time", types.SimpleNamespace(time=boom)), parts()), Boom, None, CHECK_LIVE, False),
    "exp a str": (
        parts(store={LIVE: {"exp": "later"}}), TypeError,
        "'>' not supported between instances of 'str' and 'float'", CHECK_LIVE, True),
    "exp None": (
        parts(store={LIVE: {"exp": None}}), TypeError,
        "'>' not supported between instances of 'NoneType' and 'float'", CHECK_LIVE, True),
    "comparison raises": (parts(store={LIVE: {"exp": Exp(boom)}}), Boom, None, CHECK_LIVE, False),
    "verdict's truth raises": (
        parts(store={LIVE: {"exp": Exp(lambda other: BadBool())}}), Boom, None, CHECK_LIVE, False),
    "request without get": (
        parts(req=QueryOnly()), AttributeError, "'QueryOnly' object has no attribute 'get'", CHECK_FLAG,
        True),
    "request without get after an expired token": (
        parts(req=QueryOnly(f"mediaToken={EXPIRED}")), AttributeError,
        "'QueryOnly' object has no attribute 'get'", CHECK_FLAG, True),
    "get read before KEY_AUTHENTICATED": (
        then(gone("KEY_AUTHENTICATED"), parts(req=QueryOnly())), AttributeError,
        "'QueryOnly' object has no attribute 'get'", CHECK_FLAG, True),
    "KEY_AUTHENTICATED unresolvable": (
        then(gone("KEY_AUTHENTICATED"), parts(query="")), NameError,
        "name 'KEY_AUTHENTICATED' is not defined", CHECK_FLAG, True),
    "KEY_AUTHENTICATED unhashable": (
        then(bound("KEY_AUTHENTICATED", []), parts(query="")), TypeError,
        lambda: request().get([]), CHECK_FLAG, False),
    "get raises": (
        lambda m, mp: std(req=types.SimpleNamespace(query_string="", get=boom)), Boom, None, CHECK_FLAG,
        False),
    "flag's truth raises": (parts(query="", flag=BadBool()), Boom, None, CHECK_FLAG, False),
}


@table(("build", "exc", "message", "line", "own"), FAULTS)
def test_a_failure_names_its_line_and_changes_nothing(
        clipgate, clock, monkeypatch, build, exc, message, line, own):
    hass, req = build(clipgate, monkeypatch)
    before = shape(vars(hass))
    with pytest.raises(exc) as info:
        clipgate.check(hass, req)
    assert type(info.value) is exc
    if callable(message):
        reference = error_of(message)
        assert type(reference) is exc and info.value.args == reference.args
    elif message is not None:
        assert info.value.args == (message,)
    assert_raised_at(info.value, clipgate, "check", line, own)
    assert shape(vars(hass)) == before


def test_a_failure_inside_parse_query_shows_its_entry_after_check_s(clipgate, clock):
    with pytest.raises(AttributeError) as info:
        clipgate.check(hass_with({}), QueryOnly(None))
    (callee,) = assert_raised_at(info.value, clipgate, "check", CHECK_PARSE, own=False)
    assert (callee.name, callee.filename, callee.lineno) == (
        "parse_query", clipgate.__file__, twin.PARSE_QSL)
