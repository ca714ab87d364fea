"""parse_query, mint and check as function objects: their attributes and code objects, how
they bind arguments, and the one traceback entry each adds when it fails; the names, docstrings,
annotations, signatures and lines expected are those of the interpreted twin.

The module and its twin are imported once per test module from a throw-away integration
package, with the venv's real Home Assistant and aiohttp.
"""

import inspect
import re
import traceback
import types

import pytest

import hosts
import twin
from hosts import entries, error_of as raised

FUNCTIONS = list(twin.FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(clipgate, interpreted, name):
    want = getattr(interpreted, name)
    f = getattr(clipgate, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == clipgate.__name__ == "vellora.clipgate"
    assert f.__doc__ == want.__doc__ and len(f.__doc__) == len(want.__doc__)
    assert type(f.__annotations__) is dict
    assert list(f.__annotations__.items()) == list(want.__annotations__.items())
    assert f.__annotations__ is f.__annotations__  # one dict of its own, not made per read
    assert f.__defaults__ is None and f.__kwdefaults__ is None and f.__closure__ is None
    assert f.__type_params__ == ()
    assert f.__globals__ is vars(clipgate)
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", repr(f))
    assert str(inspect.signature(f)) == str(inspect.signature(want))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object(clipgate, name):
    want = twin.FUNCTIONS[name]
    code = getattr(clipgate, name).__code__
    assert type(code) is types.CodeType
    assert code.co_name == code.co_qualname == name
    assert code.co_filename == clipgate.__file__
    assert code.co_firstlineno == want.co_firstlineno
    assert code.co_argcount == want.co_argcount
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames == twin.varnames(name) and code.co_nlocals == len(twin.varnames(name))
    assert code.co_flags == twin.flags(name)
    assert code.co_freevars == code.co_cellvars == ()


def test_each_function_has_its_own_annotations(clipgate):
    dicts = [getattr(clipgate, name).__annotations__ for name in FUNCTIONS]
    assert len({id(d) for d in dicts}) == len(FUNCTIONS) == 3


# ---------------------------------------------------------------------------------------------
# Argument binding, against the twin's functions

class Untouchable:
    """An argument that notes any attribute read: a bad call must not reach the body."""

    reads = []

    def __getattribute__(self, name):
        Untouchable.reads.append(name)
        raise AssertionError(f"read .{name}")


T = Untouchable()

BAD_CALLS = [
    ("parse_query", (), {}),
    ("parse_query", (T, T), {}),
    ("parse_query", (), {"query_strin": T}),
    ("parse_query", (), {"query_string": T, "extra": T}),
    ("parse_query", (), {"QUERY_STRING": T}),
    ("parse_query", (T,), {"query_string": T}),
    ("parse_query", (), {1: T}),
    ("mint", (), {}),
    ("mint", (T,), {}),
    ("mint", (), {"user_id": T}),
    ("mint", (T, T, T), {}),
    ("mint", (T, T, T), {"bogus": T}),
    ("mint", (T,), {"hass": T}),
    ("mint", (T, T), {"user_id": T}),
    ("mint", (T, T, T), {"hass": T}),
    ("mint", (), {"hass": T, "userid": T}),
    ("mint", (), {"has": T, "user_id": T}),
    ("mint", (T,), {"user_id": T, "hass": T}),
    ("mint", (T,), {"store": T}),  # a local, not a parameter
    ("mint", (T, T), {"hass_": T}),
    ("check", (), {}),
    ("check", (), {"request": T}),
    ("check", (T, T, T, T), {}),
    ("check", (T, T), {"requests": T}),
    ("check", (), {"hass": T, "request": T, "requst": T}),
    ("check", (T,), {"hass": T, "request": T}),
    ("check", (T,), {"reqest": T}),
    ("check", (T, T), {"hasss": T}),
    ("check", (T,), {"entry": T}),
    ("check", (T, T), {"x": T, 2: T}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS,
                         ids=[f"{n}-{len(a)}-{'-'.join(map(str, k))}" for n, a, k in BAD_CALLS])
def test_bad_call_fails_like_a_python_function_before_the_body(clipgate, interpreted, name, args,
                                                               kwargs):
    del Untouchable.reads[:]
    ours = raised(lambda: getattr(clipgate, name)(*args, **kwargs))
    theirs = raised(lambda: getattr(interpreted, name)(*args, **kwargs))
    assert [type(ours), str(ours)] == [type(theirs), str(theirs)]
    assert Untouchable.reads == []
    # no entry for the function: it never started
    assert [f.filename for f in traceback.extract_tb(ours.__traceback__)] == [hosts.__file__, __file__]


def test_arguments_bind_by_position_and_by_keyword(clipgate):
    seen = []
    request = types.SimpleNamespace(query_string="", get=lambda key: seen.append(key) or 1)
    hass = types.SimpleNamespace(data={})
    assert clipgate.parse_query(query_string="a=1") == [("a", "1")]
    assert clipgate.check(request=request, hass=types.SimpleNamespace()) is True
    assert clipgate.check(hass, request=request) is True
    assert seen == [clipgate.KEY_AUTHENTICATED] * 2
    token = clipgate.mint(user_id="u", hass=hass)["token"]
    assert hass.data["vellora"]["media_tokens"][token]["user"] == "u"


# ---------------------------------------------------------------------------------------------
# Traceback entries


def prepared_exception():
    """An exception with arguments, a cause, a context and a traceback of its own."""
    exc = ValueError("prepared", 1)
    cause, context = KeyError("cause"), OSError("context")
    exc.__cause__ = cause
    exc.__context__ = context

    def origin():
        raise exc

    try:
        origin()
    except ValueError:
        pass
    return exc, cause, context, traceback.extract_tb(exc.__traceback__)


def here(function, below_first_line):
    return (function.__name__, __file__, function.__code__.co_firstlineno + below_first_line)


def test_each_failing_function_adds_one_entry_in_front_of_what_it_called(clipgate, monkeypatch):
    exc, cause, context, earlier = prepared_exception()

    def failing_parse_qsl(text, keep_blank_values):
        raise exc

    monkeypatch.setattr(clipgate, "parse_qsl", failing_parse_qsl)
    request = types.SimpleNamespace(query_string="mediaToken=x")
    got = raised(lambda: clipgate.check(types.SimpleNamespace(), request))

    assert got is exc and got.args == ("prepared", 1)
    assert got.__cause__ is cause and got.__context__ is context and got.__suppress_context__
    source = clipgate.__file__
    assert entries(got)[2:] == [
        ("check", source, twin.CHECK_PARSE), ("parse_query", source, twin.PARSE_QSL),
        here(failing_parse_qsl, 1),
    ] + [(f.name, f.filename, f.lineno) for f in earlier]
    # each entry is a frame of the function's own code object over the module namespace
    tb = got.__traceback__.tb_next.tb_next
    for function in (clipgate.check, clipgate.parse_query):
        assert tb.tb_frame.f_code is function.__code__
        assert tb.tb_frame.f_globals is vars(clipgate)
        tb = tb.tb_next


def test_a_function_failing_inside_itself_adds_an_entry_per_call(clipgate, monkeypatch):
    exc = LookupError("inner")
    depth = []

    def reentering_parse_qsl(text, keep_blank_values):
        depth.append(text)
        if len(depth) == 1:
            return clipgate.parse_query("b=2")
        raise exc

    monkeypatch.setattr(clipgate, "parse_qsl", reentering_parse_qsl)
    got = raised(lambda: clipgate.parse_query("a=1"))
    assert got is exc and depth == ["a=1", "b=2"]
    source = clipgate.__file__
    assert entries(got)[2:] == [
        ("parse_query", source, twin.PARSE_QSL), here(reentering_parse_qsl, 3),
        ("parse_query", source, twin.PARSE_QSL), here(reentering_parse_qsl, 4),
    ]
