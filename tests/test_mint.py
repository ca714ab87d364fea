"""mint: the token store it keeps under hass.data, what it calls on host objects, how it fails.

The module is imported once per test module from a throw-away integration package. `hass` is a
small object with a `data` attribute, all that mint uses of it; mint against a real Home
Assistant instance is the end-to-end suite's job.
"""

import base64
import copy
import ctypes
import itertools
import math
import re
import signal
import sys
import threading
import time
import traceback
import types

import pytest

import twin
from twin import MINT_CLOCK, MINT_DRAW, MINT_LEVELS, MINT_POP, MINT_RETURN, MINT_SCAN, MINT_STORE
from hosts import (
    DOMAIN, T, BadBool, Bare, Boom, Clock, Recorded, RecordedStore, assert_raised_at, boom,
    error_of, hass_with, hass_with_store, recorded_clock, table)

TTL = twin.VALUES["TOKEN_TTL"]
PY314 = sys.version_info >= (3, 14)


def aged():
    """One expired entry, one that expires exactly at T, one live, in that order."""
    return {
        "old": {"user": "a", "exp": T - 1},
        "now": {"user": "b", "exp": T},
        "live": {"user": "c", "exp": T + 1},
    }


def shape(value):
    """Keys in order and the very objects held, level by level."""
    if type(value) is dict:
        return [(key, shape(item)) for key, item in value.items()]
    return id(value)


def assert_fault(info, module, exc_type, message, line, own):
    exc = info.value
    assert type(exc) is exc_type
    if message is not None:
        assert exc.args == (message,)
    assert_raised_at(exc, module, "mint", line, own)


# -- what one call stores and returns ------------------------------------------------------


def test_first_call_creates_both_levels_and_returns_the_token(clipgate):
    data = {}
    before = time.time()
    result = clipgate.mint(hass_with(data), "user-1")
    after = time.time()

    assert type(result) is dict and list(result) == ["token", "expires_in"]
    token = result["token"]
    assert type(token) is str and re.fullmatch(r"[A-Za-z0-9_-]{32}", token)
    assert len(base64.urlsafe_b64decode(token)) == 24
    assert type(result["expires_in"]) is int and result["expires_in"] == TTL

    assert list(data) == [DOMAIN] and list(data[DOMAIN]) == ["media_tokens"]
    store = data[DOMAIN]["media_tokens"]
    assert type(store) is dict and list(store) == [token]
    entry = store[token]
    assert type(entry) is dict and list(entry) == ["user", "exp"]
    assert entry["user"] == "user-1"
    assert type(entry["exp"]) is float and before + TTL <= entry["exp"] <= after + TTL


def test_expiry_is_the_one_clock_reading_plus_the_ttl(clipgate, clock):
    store = {}
    result = clipgate.mint(hass_with_store(store), "u")
    assert store == {result["token"]: {"user": "u", "exp": T + TTL}}


def test_an_existing_integration_dict_keeps_its_keys_and_gains_the_store(clipgate):
    kept = object()
    level = {"config": kept, "entries": [1, 2]}
    data = {"other": {"x": 1}, DOMAIN: level}
    result = clipgate.mint(hass_with(data), "u")
    assert list(data) == ["other", DOMAIN] and data[DOMAIN] is level
    assert list(level) == ["config", "entries", "media_tokens"]
    assert level["config"] is kept and level["entries"] == [1, 2] and data["other"] == {"x": 1}
    assert list(level["media_tokens"]) == [result["token"]]


@pytest.mark.parametrize(
    ("now", "exp", "stays"),
    [
        (T, T, True),
        (T, math.nextafter(T, -math.inf), False),
        (T, T - 1, False),
        (T, T - TTL, False),
        (T, 0.0, False),
        (T, -math.inf, False),
        (T, math.nextafter(T, math.inf), True),
        (T, T + TTL, True),
        (T, math.inf, True),
        (T, math.nan, True),  # compares false with everything: never purged
        (T, int(T), False),
        (T, int(T) + 1, True),
        (1_700_000_000.0, 1_700_000_000, True),
        (1_700_000_000.0, 1_699_999_999, False),
    ],
)
def test_purge_removes_exactly_the_entries_that_expired_before_now(clipgate, clock, now, exp, stays):
    assert (exp < now) is not stays
    clock.now = now
    entry = {"user": "old", "exp": exp}
    store = {"tok": entry}
    result = clipgate.mint(hass_with_store(store), "new")
    assert list(store) == (["tok"] if stays else []) + [result["token"]]
    if stays:
        assert store["tok"] is entry
    assert store[result["token"]]["exp"] == now + TTL


def test_purge_keeps_the_live_entries_in_order_and_the_new_token_comes_last(clipgate, clock):
    exps = [T - 5, T + 5, T, T - 1e-6, T + 1e-6, T - TTL, T + TTL, T, 0]
    store = {f"tok{i}": {"user": i, "exp": exp} for i, exp in enumerate(exps)}
    entries = dict(store)
    result = clipgate.mint(hass_with_store(store), "new")
    survivors = [t for t, e in entries.items() if not e["exp"] < T]
    assert list(store) == survivors + [result["token"]]
    assert all(store[t] is entries[t] for t in survivors)


def test_two_calls_give_two_tokens_and_both_stay_live(clipgate, clock):
    store = {}
    hass = hass_with_store(store)
    first = clipgate.mint(hass, "same")
    second = clipgate.mint(hass, "same")
    assert first["token"] != second["token"] and first is not second
    assert list(store) == [first["token"], second["token"]]
    assert store[first["token"]] == store[second["token"]] == {"user": "same", "exp": T + TTL}
    assert store[first["token"]] is not store[second["token"]]


@pytest.mark.parametrize(
    "user_id", [None, 0, 12345, "", "8d1f2c", object(), ["not", "hashable"]],
    ids=["None", "zero", "int", "empty", "str", "object", "list"],
)
def test_user_id_is_stored_as_passed(clipgate, clock, user_id):
    store = {}
    token = clipgate.mint(hass_with_store(store), user_id)["token"]
    assert store[token]["user"] is user_id


def test_a_drawn_token_already_stored_is_replaced_in_its_place(clipgate, clock, monkeypatch):
    fixed = "F" * 32
    monkeypatch.setattr(clipgate, "secrets", types.SimpleNamespace(token_urlsafe=lambda n: fixed))
    earlier = {"user": "earlier", "exp": T + 1}
    store = {"a": {"user": "a", "exp": T + 1}, fixed: earlier, "b": {"user": "b", "exp": T + 2}}
    result = clipgate.mint(hass_with_store(store), "new")
    assert result == {"token": fixed, "expires_in": TTL}
    assert list(store) == ["a", fixed, "b"]
    assert store[fixed] == {"user": "new", "exp": T + TTL} and store[fixed] is not earlier


@pytest.mark.parametrize("ttl", [60, 0.5])
def test_the_ttl_is_read_at_call_time_for_the_expiry_and_the_result(clipgate, clock, monkeypatch, ttl):
    monkeypatch.setattr(clipgate, "TOKEN_TTL", ttl)
    store = {}
    result = clipgate.mint(hass_with_store(store), "u")
    assert result["expires_in"] is ttl
    assert store[result["token"]]["exp"] == T + ttl


def test_the_stored_value_and_the_reading_are_the_left_operands(clipgate, monkeypatch):
    calls = []
    total = object()

    class Reading(float):
        def __add__(self, other):
            calls.append(("+", self, other))
            return total

    class Exp:
        def __init__(self, verdict):
            self.verdict = verdict

        def __lt__(self, other):
            calls.append(("<", self, other))
            return self.verdict

    class Lies(float):  # an exact float would not be asked
        def __lt__(self, other):
            return True

    reading = Reading(T)
    monkeypatch.setattr(clipgate, "time", Clock(reading))
    gone, kept, liar = Exp("yes"), Exp([]), Lies(T + 100)  # verdicts count by truth value
    store = {"gone": {"exp": gone}, "kept": {"exp": kept}, "liar": {"exp": liar}}
    result = clipgate.mint(hass_with_store(store), "u")
    assert calls == [("<", gone, reading), ("<", kept, reading), ("+", reading, TTL)]
    assert list(store) == ["kept", result["token"]]
    assert store[result["token"]]["exp"] is total and result["expires_in"] == TTL


# -- the order of calls into host objects ---------------------------------------------------


class Level(Recorded):
    """A level of hass.data: setdefault with a dict's behaviour; keeps every default passed."""

    def __init__(self, log, label, content=(), passed=None):
        super().__init__(log, label)
        self._content, self._passed = dict(content), passed if passed is not None else []

    def setdefault(self, key, default, *rest, **kwargs):
        self._called("setdefault", (key, default) + rest, kwargs)
        self._passed.append(default)
        return self._content.setdefault(key, default)


def recorded_modules(log, clipgate, monkeypatch, token="D" * 32):
    def draw(*args, **kwargs):
        log.append(("secrets.token_urlsafe", args, kwargs))
        return token

    monkeypatch.setattr(clipgate, "time", recorded_clock(log))
    monkeypatch.setattr(clipgate, "secrets", Recorded(log, "secrets", token_urlsafe=draw))


@pytest.mark.parametrize(
    ("content", "stale"),
    [
        ({"old1": {"exp": T - 2}, "live": {"exp": T + 1}, "old2": {"exp": T - 1}}, ["old1", "old2"]),
        ({"live": {"exp": T + 1}, "now": {"exp": T}}, []),
    ],
    ids=["stale tokens", "nothing stale"],
)
def test_the_calls_into_host_objects_and_their_order(clipgate, monkeypatch, content, stale):
    log = []
    recorded_modules(log, clipgate, monkeypatch)
    store = RecordedStore(log, content)
    passed = []
    level = Level(log, "level", {"media_tokens": store}, passed)
    data = Level(log, "data", {DOMAIN: level}, passed)
    result = clipgate.mint(Recorded(log, "hass", data=data), "u")

    assert result == {"token": "D" * 32, "expires_in": TTL}
    pops = [step for token in stale for step in ("store.pop", ("store.pop", (token,), {}))]
    assert log == [
        "hass.data",
        "data.setdefault", ("data.setdefault", (DOMAIN, "new {}"), {}),
        "level.setdefault", ("level.setdefault", ("media_tokens", "new {}"), {}),
        "clock.time", ("clock.time", (), {}),
        "store.items", ("store.items", (), {}),
        *pops,
        "secrets.token_urlsafe", ("secrets.token_urlsafe", (24,), {}),
        ("store[]=", "D" * 32, {"user": "u", "exp": T + TTL}),
    ]
    # present levels: the dicts passed are dropped
    assert data._content == {DOMAIN: level} and level._content == {"media_tokens": store}
    assert passed[0] is not passed[1]


def test_missing_levels_are_the_very_dicts_passed_and_each_call_passes_new_ones(clipgate, monkeypatch):
    log = []
    recorded_modules(log, clipgate, monkeypatch)
    passed = []
    data = Level(log, "data", passed=passed)
    hass = Recorded(log, "hass", data=data)

    clipgate.mint(hass, "u")
    (outer,) = passed
    assert list(data._content) == [DOMAIN] and data._content[DOMAIN] is outer
    assert list(outer) == ["media_tokens"] and list(outer["media_tokens"]) == ["D" * 32]

    log.clear()
    clipgate.mint(hass, "u")
    again = passed[1]
    assert again is not outer and type(again) is dict and again == {}
    assert data._content[DOMAIN] is outer
    assert log.count("hass.data") == 1 and log.count("data.setdefault") == 1

    passed.clear()
    level = Level(log, "level", passed=passed)
    clipgate.mint(hass_with({DOMAIN: level}), "u")
    (inner,) = passed
    assert list(level._content) == ["media_tokens"] and level._content["media_tokens"] is inner
    assert list(inner) == ["D" * 32]


# -- failures: the line, the exception and what stays changed ---------------------------------


class NoPop:
    """A token store that is not a dict: items() over a dict of its own, no pop, no item
    assignment."""

    def __init__(self, content=()):
        self.content = dict(content)

    def items(self):
        return self.content.items()

    def __iter__(self):
        return iter(self.content)


class Store(NoPop):
    """Adds pop."""

    def pop(self, key):
        return self.content.pop(key)


class Listing(NoPop):
    """items() returns what it was given."""

    def __init__(self, listed, content=()):
        super().__init__(content)
        self.listed = listed

    def items(self):
        return self.listed


class DataProperty:
    @property
    def data(self):
        raise Boom


UNHASHABLE_LIST = str(error_of(lambda: {}.setdefault([], {})))

FIND_STORE_FAULTS = {
    "hass without data": (
        lambda m, mp: Bare(), AttributeError, "'Bare' object has no attribute 'data'", True),
    "reading data raises": (lambda m, mp: DataProperty(), Boom, None, False),
    "data without setdefault": (
        lambda m, mp: hass_with(["a", "list"]), AttributeError,
        "'list' object has no attribute 'setdefault'", True),
    "integration level without setdefault": (
        lambda m, mp: hass_with({DOMAIN: ("a", "tuple"), "x": {}}), AttributeError,
        "'tuple' object has no attribute 'setdefault'", True),
    "DOMAIN unresolvable": (
        lambda m, mp: mp.delattr(m, "DOMAIN") or hass_with({"x": {}}), NameError,
        "name 'DOMAIN' is not defined", True),
    "data read before DOMAIN": (
        lambda m, mp: mp.delattr(m, "DOMAIN") or Bare(), AttributeError,
        "'Bare' object has no attribute 'data'", True),
    "setdefault read before DOMAIN": (
        lambda m, mp: mp.delattr(m, "DOMAIN") or hass_with(()), AttributeError,
        "'tuple' object has no attribute 'setdefault'", True),
    "DOMAIN unhashable": (
        lambda m, mp: mp.setattr(m, "DOMAIN", []) or hass_with({}), TypeError, UNHASHABLE_LIST,
        True),
    "setdefault of data raises": (
        lambda m, mp: hass_with(types.SimpleNamespace(setdefault=boom)), Boom, None, False),
    "setdefault of the integration level raises": (
        lambda m, mp: hass_with({DOMAIN: types.SimpleNamespace(setdefault=boom)}), Boom, None,
        False),
}


@table(("build", "exc", "message", "own"), FIND_STORE_FAULTS)
def test_finding_the_store_fails_there_and_creates_nothing(
        clipgate, clock, monkeypatch, build, exc, message, own):
    hass = build(clipgate, monkeypatch)
    before = shape(vars(hass))
    with pytest.raises(exc) as info:
        clipgate.mint(hass, "u")
    assert_fault(info, clipgate, exc, message, MINT_LEVELS, own)
    assert shape(vars(hass)) == before


CLOCK_FAULTS = {
    "time unresolvable": (
        lambda m, mp: mp.delattr(m, "time"), NameError, "name 'time' is not defined", True),
    "time without time()": (
        lambda m, mp: mp.setattr(m, "time", object()), AttributeError,
        "'object' object has no attribute 'time'", True),
    "time() raises": (
        lambda m, mp: mp.setattr(m, "time", types.SimpleNamespace(time=boom)), Boom, None, False),
}


@table(("patch", "exc", "message", "own"), CLOCK_FAULTS)
def test_reading_the_clock_fails_there_after_the_levels_exist(
        clipgate, monkeypatch, patch, exc, message, own):
    patch(clipgate, monkeypatch)
    data = {}
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with(data), "u")
    assert_fault(info, clipgate, exc, message, MINT_CLOCK, own)
    assert data == {DOMAIN: {"media_tokens": {}}}


class Subscript:
    def __getitem__(self, key):
        raise Boom(key)


class RaisingLt:
    def __lt__(self, other):
        raise Boom


class BadVerdict:
    def __lt__(self, other):
        return BadBool()


class DictStore(dict):
    """A dict subclass: mint takes the store's items() as for any mapping."""


BAD_ENTRIES = {
    "int": (5, TypeError, "'int' object is not subscriptable", True),
    "None": (None, TypeError, "'NoneType' object is not subscriptable", True),
    "list": ([1], TypeError, None, True),
    "str": ("text", TypeError, None, True),
    "subscription raises": (Subscript(), Boom, None, False),
    "without exp": ({"user": "u"}, KeyError, "exp", True),
    "exp None": (
        {"exp": None}, TypeError, "'<' not supported between instances of 'NoneType' and 'float'",
        True),
    "exp str": (
        {"exp": "soon"}, TypeError, "'<' not supported between instances of 'str' and 'float'", True),
    "comparison raises": ({"exp": RaisingLt()}, Boom, None, False),
    "verdict's truth raises": ({"exp": BadVerdict()}, Boom, None, False),
}


@pytest.mark.parametrize("kind", [dict, DictStore], ids=["dict", "dict subclass"])
@table(("bad", "exc", "message", "own"), BAD_ENTRIES)
def test_a_malformed_entry_fails_the_scan_and_nothing_is_removed(
        clipgate, clock, kind, bad, exc, message, own):
    content = {"old": {"user": "a", "exp": T - 1}, "bad": bad, "live": {"user": "c", "exp": T + 1}}
    store = kind(content)
    expected = error_of(lambda: twin.scan(kind(content), T))
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, exc, message, MINT_SCAN, own)
    assert info.value.args == expected.args
    assert list(store) == ["old", "bad", "live"]
    assert all(store[t] is content[t] for t in content)


def test_a_malformed_entry_fails_every_later_call_with_the_store_unchanged(clipgate, clock):
    store = {"old": {"user": "a", "exp": T - 1}, "bad": {"user": "x"}, "live": {"exp": T + 1}}
    snapshot = copy.deepcopy(store)
    for _ in range(3):
        with pytest.raises(KeyError) as info:
            clipgate.mint(hass_with_store(store), "u")
        assert_fault(info, clipgate, KeyError, "exp", MINT_SCAN, True)
        assert store == snapshot and list(store) == list(snapshot)


def items_then_fail():
    yield "old", {"exp": T - 1}
    raise Boom


SCAN_FAULTS = {
    "None under media_tokens": (
        None, AttributeError, "'NoneType' object has no attribute 'items'", True),
    "store without items": (
        ["a", "list"], AttributeError, "'list' object has no attribute 'items'", True),
    "items() raises": (types.SimpleNamespace(items=boom), Boom, None, False),
    "items() not iterable": (Listing(5), TypeError, "'int' object is not iterable", True),
    "iterating items() raises": (Listing(items_then_fail()), Boom, None, False),
}


@table(("store", "exc", "message", "own"), SCAN_FAULTS)
def test_a_store_that_cannot_be_scanned_fails_at_the_scan(clipgate, clock, store, exc, message, own):
    data = {DOMAIN: {"media_tokens": store}}
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with(data), "u")
    assert_fault(info, clipgate, exc, message, MINT_SCAN, own)
    assert data[DOMAIN]["media_tokens"] is store


class Triple(tuple):
    pass


class FailingIter:
    def __iter__(self):
        raise Boom


def sized_too_many(count):
    """The host's wording for an item with too many values, by the item's kind and version."""
    return f"too many values to unpack (expected 2, got {count})" if PY314 else \
        "too many values to unpack (expected 2)"


NOT_PAIRS = {
    "int": (5, TypeError, "cannot unpack non-iterable int object", True),
    "None": (None, TypeError, "cannot unpack non-iterable NoneType object", True),
    "empty tuple": ((), ValueError, "not enough values to unpack (expected 2, got 0)", True),
    "one-tuple": (("a",), ValueError, "not enough values to unpack (expected 2, got 1)", True),
    "one-list": (["a"], ValueError, "not enough values to unpack (expected 2, got 1)", True),
    "one-char str": ("a", ValueError, "not enough values to unpack (expected 2, got 1)", True),
    "triple tuple": (("a", {}, 3), ValueError, sized_too_many(3), True),
    "triple list": (["a", {}, 3], ValueError, sized_too_many(3), True),
    "dict of three": ({"a": 1, "b": 2, "c": 3}, ValueError, sized_too_many(3), True),
    "four-tuple": (("a", {}, 3, 4), ValueError, sized_too_many(4), True),
    "tuple subclass of three": (
        Triple(("a", {}, 3)), ValueError, "too many values to unpack (expected 2)", True),
    "three-char str": ("abc", ValueError, "too many values to unpack (expected 2)", True),
    "iterator of three": (
        iter(("a", {}, 3)), ValueError, "too many values to unpack (expected 2)", True),
    "set of three": (frozenset({1, 2, 3}), ValueError, "too many values to unpack (expected 2)", True),
    "iteration raises": (FailingIter(), Boom, None, False),
}


@table(("item", "exc", "message", "own"), NOT_PAIRS)
def test_an_item_that_is_not_a_pair_fails_the_scan_in_the_host_s_wording(
        clipgate, clock, item, exc, message, own):
    listed = [("old", {"exp": T - 1}), item, ("live", {"exp": T + 1})]
    reference = copy.copy(item) if not hasattr(item, "__next__") else iter(("a", {}, 3))
    expected = error_of(lambda: twin.scan(Listing([listed[0], reference]), T))
    store = Listing(listed, {"old": {"exp": T - 1}})
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, exc, message, MINT_SCAN, own)
    assert type(expected) is exc and expected.args == info.value.args
    assert list(store) == ["old"]


class Meddler:
    """An "exp" whose comparison changes the store that holds it."""

    def __init__(self, change):
        self.change = change

    def __lt__(self, other):
        self.change()
        return False


def meddled(kind, how):
    store = kind()

    def grow():
        store["added"] = {"exp": T + 1}

    def swap():  # the size stays, the keys do not
        store.pop("first")
        store["added"] = {"exp": T + 1}

    store["first"] = {"exp": Meddler({"grow": grow, "swap": swap}[how])}
    store["second"] = {"exp": T - 1}
    return store


@pytest.mark.parametrize("kind", [dict, DictStore], ids=["dict", "dict subclass"])
@pytest.mark.parametrize(
    ("how", "message"),
    [("grow", "dictionary changed size during iteration"),
     ("swap", "dictionary keys changed during iteration")],
)
def test_a_store_changed_during_the_scan_fails_it_as_the_interpreter_does(
        clipgate, clock, kind, how, message):
    expected = error_of(lambda: twin.scan(meddled(kind, how), T))
    assert type(expected) is RuntimeError and expected.args == (message,)
    store = meddled(kind, how)
    with pytest.raises(RuntimeError) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, RuntimeError, message, MINT_SCAN, True)
    # the change stays; the expired "second" was collected by neither
    assert list(store) == (["first", "second", "added"] if how == "grow" else ["second", "added"])


class LooksLikeExp:
    """A key that hashes as "exp" does and, compared with it, empties the store: the entry that
    holds it and its token live on only as long as the scan holds them."""

    def __init__(self, store):
        self.store = store

    def __hash__(self):
        return hash("exp")

    def __eq__(self, other):
        self.store.clear()
        return NotImplemented


def test_an_entry_whose_lookup_runs_code_fails_the_scan_as_the_interpreter_does(clipgate, clock):
    def store():
        made = {}
        entry = {LooksLikeExp(made): 0}
        entry["exp"] = T - 1
        made["first"], made["second"] = entry, {"exp": T + 1}
        return made

    expected = error_of(lambda: twin.scan(store(), T))
    assert type(expected) is RuntimeError
    with pytest.raises(RuntimeError) as info:
        clipgate.mint(hass_with_store(store()), "u")
    assert_fault(info, clipgate, RuntimeError, expected.args[0], MINT_SCAN, True)


def test_entries_that_share_their_keys_table_are_scanned_like_any_other(clipgate, clock):
    """An instance's __dict__ is an exact dict whose keys live in its type's shared table."""
    class Entry:
        pass

    def entry(exp):
        made = Entry()
        made.user, made.exp = "u", exp
        return vars(made)

    store = {"gone": entry(T - 1), "kept": entry(T + 1), "also gone": entry(T - 0.5)}
    clipgate.mint(hass_with_store(store), "u")
    assert list(store)[:1] == ["kept"] and len(store) == 2


class Ghostly(dict):
    """items() lists a token that the store does not hold, between the real ones."""

    def items(self):
        listed = list(super().items())
        return listed[:1] + [("ghost", {"exp": T - 1})] + listed[1:]


class PopOnce(dict):
    """Removes one token, then raises."""

    popped = 0

    def pop(self, key):
        if self.popped:
            raise Boom(key)
        self.popped += 1
        return super().pop(key)


REMOVAL_FAULTS = {
    "collected token vanished": (
        Ghostly, KeyError, "ghost", True, ["old2", "live"]),
    "store without pop": (
        NoPop, AttributeError, "'NoPop' object has no attribute 'pop'", True,
        ["old1", "old2", "live"]),
    "second pop raises": (PopOnce, Boom, None, False, ["old2", "live"]),
}


@table(("kind", "exc", "message", "own", "left"), REMOVAL_FAULTS)
def test_a_failed_removal_fails_there_and_earlier_removals_stay(
        clipgate, clock, kind, exc, message, own, left):
    store = kind({"old1": {"exp": T - 2}, "old2": {"exp": T - 1}, "live": {"exp": T + 1}})
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, exc, message, MINT_POP, own)
    assert list(store) == left


def test_a_store_without_pop_serves_when_nothing_expired(clipgate, clock):
    class Writable(NoPop):
        def __setitem__(self, key, value):
            self.content[key] = value

    store = Writable({"now": {"exp": T}})
    result = clipgate.mint(hass_with_store(store), "u")
    assert list(store) == ["now", result["token"]]


DRAW_FAULTS = {
    "secrets unresolvable": (
        lambda m, mp: mp.delattr(m, "secrets"), NameError, "name 'secrets' is not defined", True),
    "secrets without token_urlsafe": (
        lambda m, mp: mp.setattr(m, "secrets", object()), AttributeError,
        "'object' object has no attribute 'token_urlsafe'", True),
    "token_urlsafe raises": (
        lambda m, mp: mp.setattr(m, "secrets", types.SimpleNamespace(token_urlsafe=boom)), Boom,
        None, False),
}


@table(("patch", "exc", "message", "own"), DRAW_FAULTS)
def test_drawing_the_token_fails_after_the_purge(
        clipgate, clock, monkeypatch, patch, exc, message, own):
    patch(clipgate, monkeypatch)
    store = aged()
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, exc, message, MINT_DRAW, own)
    assert list(store) == ["now", "live"]


class ReadOnly(Store):
    """items and pop, but no item assignment."""


class RefusingStore(dict):
    def __setitem__(self, key, value):
        raise Boom(key)


def fixed_secrets(token):
    return lambda m, mp: mp.setattr(m, "secrets", types.SimpleNamespace(token_urlsafe=lambda n: token))


STORE_FAULTS = {
    "TOKEN_TTL unresolvable": (
        lambda m, mp: mp.delattr(m, "TOKEN_TTL"), dict, NameError,
        "name 'TOKEN_TTL' is not defined", True),
    "TOKEN_TTL a str": (
        lambda m, mp: mp.setattr(m, "TOKEN_TTL", "43200"), dict, TypeError,
        "unsupported operand type(s) for +: 'float' and 'str'", True),
    "TOKEN_TTL None": (
        lambda m, mp: mp.setattr(m, "TOKEN_TTL", None), dict, TypeError,
        "unsupported operand type(s) for +: 'float' and 'NoneType'", True),
    "store without item assignment": (
        lambda m, mp: None, ReadOnly, TypeError,
        "'ReadOnly' object does not support item assignment", True),
    "item assignment raises": (lambda m, mp: None, RefusingStore, Boom, None, False),
    "token unhashable": (
        fixed_secrets(["not", "hashable"]), dict, TypeError,
        str(error_of(lambda: {}.__setitem__([], 1))), True),
}


@table(("patch", "kind", "exc", "message", "own"), STORE_FAULTS)
def test_storing_the_entry_fails_after_the_purge_and_adds_nothing(
        clipgate, clock, monkeypatch, patch, kind, exc, message, own):
    patch(clipgate, monkeypatch)
    store = kind(aged())
    with pytest.raises(exc) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, exc, message, MINT_STORE, own)
    assert list(store) == ["now", "live"]


def test_ttl_gone_at_the_second_read_fails_with_the_entry_stored(clipgate, clock, monkeypatch):
    class TtlVanishes(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            monkeypatch.delattr(clipgate, "TOKEN_TTL")

    store = TtlVanishes(aged())
    with pytest.raises(NameError) as info:
        clipgate.mint(hass_with_store(store), "u")
    assert_fault(info, clipgate, NameError, "name 'TOKEN_TTL' is not defined", MINT_RETURN, True)
    *kept, new = list(store)
    assert kept == ["now", "live"] and re.fullmatch(r"[A-Za-z0-9_-]{32}", new)
    assert store[new] == {"user": "u", "exp": T + TTL}


# -- the loops' back edges: signal handlers and asynchronous exceptions -----------------------
#
# Each test stops mint while one of its loops runs over a large store. "scan": every entry is
# live, so the scan is the one loop that runs and the store must stay as it was. "removals":
# every entry has expired, and only a stop after at least one removal counts, so the removal
# loop must take the interruption too. The stop comes after a delay that grows from attempt to
# attempt; one that misses mint (it fell after the call, or in the scan where the removals were
# wanted) is retried, within a bound.

PHASES = {"scan": T + 1, "removals": T - 1}


@pytest.fixture
def native_sources(clipgate, monkeypatch):
    """A clock and a token source without interpreted code, so that nothing but mint's own loops
    can take a pending call or an asynchronous exception while mint runs."""
    monkeypatch.setattr(clipgate, "time", types.SimpleNamespace(time=itertools.repeat(T).__next__))
    monkeypatch.setattr(clipgate, "secrets", types.SimpleNamespace(token_urlsafe="N".__mul__))


def interrupted(phase, run, what, seconds=30):
    """Calls `run(store, delay)` on fresh large stores until it raises inside mint in the wanted
    loop; returns the exception, the store and its tokens as they were before the call."""
    deadline = time.monotonic() + seconds
    for delay in itertools.cycle([0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.064]):
        if time.monotonic() > deadline:
            break
        store = {f"tok{i:06d}": {"user": None, "exp": PHASES[phase]} for i in range(100_000)}
        listed = list(store)
        exc = run(store, delay)
        if exc is None or not any(e.name == "mint" for e in traceback.extract_tb(exc.__traceback__)):
            continue
        if phase == "removals" and len(store) == len(listed):
            continue  # stopped in the scan
        return exc, store, listed
    pytest.fail(f"{what} never stopped mint in its {phase}")


def assert_stopped_consistently(phase, store, listed):
    """No token added; in the removals, the tokens removed are the first ones in store order."""
    if phase == "scan":
        assert list(store) == listed
    else:
        assert 0 < len(listed) - len(store) and list(store) == listed[len(listed) - len(store):]


# The two names below keep the scan's line: the sanitized run of tools/reliability leaves out
# their [removals] cases by these names.
@pytest.mark.parametrize("phase", PHASES)
def test_a_signal_handler_that_raises_stops_mint_at_40(clipgate, native_sources, phase):
    class Alarm(Exception):
        pass

    armed = False

    def handler(signum, frame):
        nonlocal armed
        if armed:
            armed = False
            raise Alarm

    def run(store, delay):
        nonlocal armed
        armed = True
        try:
            signal.setitimer(signal.ITIMER_REAL, delay, 0.0005)
            clipgate.mint(hass_with_store(store), "u")
            armed = False
        except Alarm as exc:
            return exc
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            armed = False

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        exc, store, listed = interrupted(phase, run, "the alarm")
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert_raised_at(exc, clipgate, "mint", MINT_SCAN, own=False)  # the handler's own frame follows
    assert_stopped_consistently(phase, store, listed)


@pytest.mark.parametrize("phase", PHASES)
def test_an_asynchronous_exception_stops_mint_at_40(clipgate, native_sources, phase):
    class Stop(Exception):
        pass

    target = threading.get_ident()

    def shoot(go, shot, delay):
        go.wait()
        time.sleep(delay)
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))
        shot.set()

    def run(store, delay):
        go, shot = threading.Event(), threading.Event()
        shooter = threading.Thread(target=shoot, args=(go, shot, delay))
        shooter.start()
        try:
            go.set()
            clipgate.mint(hass_with_store(store), "u")
            shot.wait()  # an exception that missed mint lands here
            for _ in range(1000):
                pass
        except Stop as exc:
            return exc
        finally:
            shooter.join()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        exc, store, listed = interrupted(phase, run, "the asynchronous exception")
    finally:
        sys.setswitchinterval(interval)
    assert_raised_at(exc, clipgate, "mint", MINT_SCAN, own=True)
    assert_stopped_consistently(phase, store, listed)
