"""parse_query: "?" separates fields as "&" does, blank values stay, and the rest is the
parse_qsl that the module namespace holds at the moment of the call.

The module is imported once per test module from a throw-away integration package, with the
venv's real Home Assistant and aiohttp, and compared with its interpreted twin; the host's own
urllib.parse.parse_qsl does the parsing unless a test rebinds it.
"""

import builtins
from urllib.parse import parse_qsl

import pytest

import twin
from hosts import entries, error_of as raised

PARSED = [
    ("", []),
    ("?", []),
    ("??", []),
    ("&", []),
    ("track=5?page=2", [("track", "5"), ("page", "2")]),
    ("page=2?", [("page", "2")]),
    ("?page=2", [("page", "2")]),
    ("a=1??b=2", [("a", "1"), ("b", "2")]),
    ("page=", [("page", "")]),
    ("page", [("page", "")]),
    ("page=1?page=2", [("page", "1"), ("page", "2")]),
    ("k?=v", [("k", ""), ("", "v")]),
    ("x=%3F", [("x", "?")]),
    ("a=1;b=2", [("a", "1;b=2")]),
    ("track=5?mediaToken=abc", [("track", "5"), ("mediaToken", "abc")]),
    ("mediaToken=abc?", [("mediaToken", "abc")]),
    ("mediaToken=abc?page=2&x", [("mediaToken", "abc"), ("page", "2"), ("x", "")]),
    ("a+b=c%20d", [("a b", "c d")]),
    ("%E5%90%8D=值?v=%E2%9C%93", [("名", "值"), ("v", "✓")]),
]


@pytest.mark.parametrize("text, pairs", PARSED, ids=[repr(text) for text, _ in PARSED])
def test_pairs_in_order_with_blank_values_kept(clipgate, interpreted, text, pairs):
    got = clipgate.parse_query(text)
    assert type(got) is list and all(type(p) is tuple and len(p) == 2 for p in got)
    assert all(type(s) is str for p in got for s in p)
    assert got == pairs == interpreted.parse_query(text)
    assert clipgate.parse_query(query_string=text) is not got  # a new list each call


def test_the_host_function_alone_would_keep_a_lone_question_mark(clipgate):
    assert parse_qsl("?", keep_blank_values=True) == [("?", "")]
    assert clipgate.parse_query("?") == []


# ---------------------------------------------------------------------------------------------
# Failures: one entry for parse_query at its one line, in front of whatever raised


class RaisingReplace(str):
    error = RuntimeError("replace refused")

    def replace(self, *args):
        raise RaisingReplace.error


BAD_ARGUMENTS = {
    "None": (None, []),
    "int": (5, []),
    "bytes": (b"a=1?b", []),
    "bytearray": (bytearray(b"a=1"), []),
    "str whose replace raises": (RaisingReplace("a=1"), ["replace"]),
}


@pytest.mark.parametrize("argument, behind", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_a_bad_argument_fails_as_its_replace_does(clipgate, interpreted, argument, behind):
    ours = raised(lambda: clipgate.parse_query(argument))
    got = entries(ours)  # before the reference raises the same error again
    theirs = raised(lambda: interpreted.parse_query(argument))
    assert [type(ours), str(ours)] == [type(theirs), str(theirs)]
    if isinstance(ours, AttributeError):
        assert ours.name == "replace" and ours.obj is argument
    if behind:
        assert ours is RaisingReplace.error
    assert got[2] == ("parse_query", clipgate.__file__, twin.PARSE_QSL)
    assert [name for name, _, _ in got[3:]] == behind


class Replaceable(str):
    calls = []

    def replace(self, *args, **kwargs):
        Replaceable.calls.append((args, kwargs))
        return "x=1&y=2"


class Duck:
    """Not a str at all: only its replace matters."""

    calls = []

    def replace(self, *args, **kwargs):
        Duck.calls.append((args, kwargs))
        return "x=1&y=2"


@pytest.mark.parametrize("argument", [None, "a=1", b"a=1", Replaceable("a=1"), Duck()],
                         ids=["None", "str", "bytes", "str subclass", "duck"])
def test_parse_qsl_missing_everywhere_fails_before_the_argument_is_looked_at(
        clipgate, monkeypatch, argument):
    monkeypatch.delattr(clipgate, "parse_qsl")
    assert not hasattr(builtins, "parse_qsl")
    Replaceable.calls.clear()
    Duck.calls.clear()
    got = raised(lambda: clipgate.parse_query(argument))
    assert type(got) is NameError and str(got) == "name 'parse_qsl' is not defined"
    assert entries(got)[2:] == [("parse_query", clipgate.__file__, twin.PARSE_QSL)]
    assert Replaceable.calls == Duck.calls == []


# ---------------------------------------------------------------------------------------------
# What parse_query hands on and gives back


class Recorder:
    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("result", [object(), None, 42, "text", [("a", "b")], iter(())],
                         ids=["object", "None", "int", "str", "list", "iterator"])
def test_a_rebound_parse_qsl_gets_the_replaced_text_and_its_result_comes_back(
        clipgate, monkeypatch, result):
    rebound = Recorder(result)
    monkeypatch.setattr(clipgate, "parse_qsl", rebound)
    assert clipgate.parse_query("x=%3F?y=a?b&c") is result
    [(args, kwargs)] = rebound.calls
    assert args == ("x=%3F&y=a&b&c",)  # the text as passed, nothing decoded yet
    assert kwargs == {"keep_blank_values": True} and kwargs["keep_blank_values"] is True


def test_the_argument_s_own_replace_is_called_and_its_result_parsed(clipgate, monkeypatch):
    Replaceable.calls.clear()
    Duck.calls.clear()
    assert clipgate.parse_query(Replaceable("a=1?b=2")) == [("x", "1"), ("y", "2")]
    assert clipgate.parse_query(Duck()) == [("x", "1"), ("y", "2")]
    assert Replaceable.calls == Duck.calls == [(("?", "&"), {})]  # no count argument

    # whatever replace returns goes on as it is
    marker = object()

    class Odd(str):
        def replace(self, *args):
            return marker

    rebound = Recorder([])
    monkeypatch.setattr(clipgate, "parse_qsl", rebound)
    clipgate.parse_query(Odd(""))
    assert rebound.calls[0][0][0] is marker


def test_a_failing_parse_qsl_propagates_unchanged(clipgate, monkeypatch):
    error = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")

    def failing(text, *, keep_blank_values):
        raise error

    monkeypatch.setattr(clipgate, "parse_qsl", failing)
    got = raised(lambda: clipgate.parse_query("a=%FF"))
    assert got is error and got.__context__ is None and got.__cause__ is None
    assert entries(got)[2:] == [
        ("parse_query", clipgate.__file__, twin.PARSE_QSL),
        ("failing", __file__, failing.__code__.co_firstlineno + 1),
    ]
