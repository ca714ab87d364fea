"""What the host hands clipgate, as the tests stand it in: a clock, hass, requests, recording
host objects, and clipgate imported in this process from a throw-away integration package.

`hass` is a small object with a `data` attribute, all that the functions use of it; the
functions behind a real Home Assistant instance are the end-to-end suite's job. Requests are
real aiohttp requests unless a test needs to see or shape every read.
"""

import contextlib
import importlib
import sys
import traceback
import types

import pytest
from aiohttp.test_utils import make_mocked_request
from homeassistant.components.http.const import KEY_AUTHENTICATED

DOMAIN = "vellora"
T = 1_700_000_000.25  # the fixed clock reading: not a whole number of seconds
ABSENT = object()


class Clock:
    """Stands in for the time module: time() gives `now`."""

    def __init__(self, now=T):
        self.now = now

    def time(self):
        return self.now


def hass_with(data):
    return types.SimpleNamespace(data=data)


def hass_with_store(store):
    return hass_with({DOMAIN: {"media_tokens": store}})


def request(query="", flag=ABSENT, key=KEY_AUTHENTICATED):
    """A real GET of a media view; `flag` is what the host's middleware stored under `key`."""
    req = make_mocked_request("GET", "/api/vellora/media/track" + (f"?{query}" if query else ""))
    if flag is not ABSENT:
        req[key] = flag
    return req


class Request(dict):
    """The two things check uses of a request: query_string, and get of the host's flag."""

    def __init__(self, query_string, authenticated=None):
        super().__init__()
        self.query_string = query_string
        if authenticated is not None:
            self[KEY_AUTHENTICATED] = authenticated


class Boom(Exception):
    pass


def boom(*args):
    raise Boom(*args)


class Bare:
    """Has none of the attributes the functions ask for."""


class BadBool:
    def __bool__(self):
        raise Boom


def error_of(action):
    """What the interpreter raises for `action`, the reference for the host's own wording."""
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("expected a failure")


def entries(exc):
    """(function, file, line) of each entry of the exception's traceback."""
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


def assert_raised_at(exc, module, name, line, own):
    """`exc` carries the entry of the function `name` at `line` of the module's source: the
    last entry when the function's own step failed, followed by the callee's entries (returned)
    when a callee raised."""
    entries = traceback.extract_tb(exc.__traceback__)
    at = [i for i, entry in enumerate(entries) if entry.name == name]
    assert len(at) == 1, entries
    assert (entries[at[0]].filename, entries[at[0]].lineno) == (module.__file__, line)
    assert (at[0] == len(entries) - 1) is own, entries
    return entries[at[0] + 1:]


def table(argnames, cases):
    """Parametrizes over a dict of named cases."""
    return pytest.mark.parametrize(argnames, list(cases.values()), ids=list(cases))


# -- recording host objects -------------------------------------------------------------------


def logged_reads(cls):
    """Makes instances log each public attribute read as "label.name"."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            self._log.append(f"{self._label}.{name}")
        return super(cls, self).__getattribute__(name)

    cls.__getattribute__ = __getattribute__
    return cls


def described(value):
    return "new {}" if type(value) is dict and not value else value


@logged_reads
class Recorded:
    """A host object that logs reads and calls; calls are logged as (label.name, args, kwargs)."""

    def __init__(self, log, label, **attrs):
        self._log, self._label = log, label
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def _called(self, name, args, kwargs):
        self._log.append((f"{self._label}.{name}", tuple(map(described, args)), kwargs))


@logged_reads
class RecordedStore(dict):
    """A token store that logs its items(), pop and item assignment."""

    def __init__(self, log, content):
        self._log, self._label = log, "store"
        super().__init__(content)

    def items(self, *args, **kwargs):
        self._log.append(("store.items", args, kwargs))
        return super().items()

    def pop(self, *args, **kwargs):
        self._log.append(("store.pop", args, kwargs))
        return super().pop(*args, **kwargs)

    def __setitem__(self, key, value):
        self._log.append(("store[]=", key, value))
        super().__setitem__(key, value)


def recorded_clock(log, now=T):
    """A time module whose time() is logged as a call and gives `now`."""

    def time(*args, **kwargs):
        log.append(("clock.time", args, kwargs))
        return now

    return Recorded(log, "clock", time=time)


# -- clipgate in this process -----------------------------------------------------------------


@contextlib.contextmanager
def imported(root, *names):
    """The modules `names` imported in this process from the packages under `root`; afterwards
    the vellora modules loaded before are put back."""
    ours = lambda name: name == "vellora" or name.startswith("vellora.")
    saved = {name: sys.modules.pop(name) for name in list(sys.modules) if ours(name)}
    sys.path.insert(0, str(root))
    try:
        yield [importlib.import_module(name) for name in names]
    finally:
        sys.path.remove(str(root))
        for name in [name for name in sys.modules if ours(name)]:
            del sys.modules[name]
        sys.modules.update(saved)


@pytest.fixture(scope="module")
def clipgate_and_twin(tmp_path_factory):
    """(native, interpreted): clipgate and its twin, imported once per test module from one
    package, with the venv's real Home Assistant and aiohttp."""
    from conftest import make_package  # conftest takes these fixtures from here

    root = tmp_path_factory.mktemp("clipgate")
    make_package(root, twin=True)
    with imported(root, "vellora.clipgate", "vellora.clipgate_py") as modules:
        yield modules


@pytest.fixture(scope="module")
def clipgate(clipgate_and_twin):
    return clipgate_and_twin[0]


@pytest.fixture
def clock(clipgate, monkeypatch):
    """clipgate's time module, for the length of a test: a Clock at T."""
    fixed = Clock()
    monkeypatch.setattr(clipgate, "time", fixed)
    return fixed


@pytest.fixture(scope="module")
def interpreted(clipgate_and_twin):
    """The twin as a module of its own, next to clipgate in the package."""
    return clipgate_and_twin[1]
