"""mint's removal loop meets what the release of a removed entry sets off as the interpreted
loop does: the entry is dropped before the loop's back edge, and every iteration, the last one
included, ends in a back edge. So a signal or an asynchronous exception raised by that release
stops mint right after that removal, at the loop's line, and never escapes into the caller.

The entries' finalizer is a C callable, so no Python frame of its own picks the event up
first: the next back edge is the loop's.
"""

import ctypes
import functools
import signal
import sys
import threading
import traceback
import types

import pytest


T = 1_700_000_000.25


class Boom(Exception):
    pass


def on_release(event):
    """A dict type for entries whose release sets off `event`, with no Python frame between."""
    if event == "signal":
        # libc's raise(), not signal.raise_signal(), which runs the handler itself at once
        raise_ = getattr(ctypes.CDLL(None), "raise")
        raise_.argtypes = [ctypes.c_int]
        fire = functools.partial(raise_, signal.SIGUSR1)
    else:
        set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
        set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
        fire = functools.partial(set_async, threading.get_ident(), Boom)
    return type("Entry", (dict,), {"__del__": staticmethod(fire)})


def raise_boom(signum, frame):
    raise Boom()


@pytest.fixture
def leftovers():
    """Where a test keeps its stores, so that the entries left in them are released only here,
    with the signal ignored and an asynchronous exception caught."""
    old = signal.signal(signal.SIGUSR1, raise_boom)
    kept = []
    yield kept
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    try:
        kept.clear()
        for _ in range(2):
            pass
    except Boom:
        pass
    signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize("event", ["signal", "asynchronous exception"])
@pytest.mark.parametrize("expired", [["a", "b"], ["a"]], ids=["first of two", "the last"])
def test_an_event_set_off_by_a_removed_entry_stops_mint_after_that_removal(
        clipgate_and_twin, leftovers, event, expired):
    outcomes = []
    for module in clipgate_and_twin:
        entry = on_release(event)
        store = {t: entry(user="u", exp=T - 1) for t in expired}
        store["live"] = {"user": "u", "exp": T + 1}
        leftovers.append(store)
        hass = types.SimpleNamespace(data={"vellora": {"media_tokens": store}})
        clock, module.time = module.time, types.SimpleNamespace(time=lambda: T)
        try:
            try:
                module.mint(hass, "u")
                outcome = "returned"
            except Boom as exc:
                entries = traceback.extract_tb(exc.__traceback__)
                outcome = [(e.name, e.lineno) for e in entries if e.name == "mint"]
            sys.setswitchinterval(sys.getswitchinterval())  # a statement of the caller's
        except Boom:
            outcome = "escaped into the caller"
        finally:
            module.time = clock
        outcomes.append((outcome, list(store)))
    native, interpreted = outcomes
    # the same removals; the line is the loop's, where the interpreted loop names its body's
    assert native[1] == interpreted[1] == expired[1:] + ["live"], outcomes
    assert native[0] == [("mint", 40)] and interpreted[0] in ([("mint", 40)], [("mint", 41)]), \
        outcomes
