"""mint and check called from several threads on one store, and an asynchronous exception that
meets mint in the middle of its scan.

The integration calls both from the event loop's one thread; these tests show what happens when
a caller does not: no crash and no damaged store. The only failure that the interpreted
equivalent could also show is the host's "dictionary changed size during iteration", raised at
the line of the scan when another thread's mint adds a token while this one scans.
"""

import ctypes
import os
import sys
import threading
import time

import pytest
from homeassistant.components.http.const import KEY_AUTHENTICATED

import twin
from hosts import DOMAIN, Request, hass_with_store

SCAN = ("clipgate.py", "mint", twin.MINT_SCAN)
FAR = 4_000_000_000.0  # long after the tests run: nothing expires, nothing is purged


@pytest.fixture
def switch_often():
    """Hands the interpreter lock around as often as the host allows, for more interleavings."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def traceback_entries(exc):
    """(file name, function, line) of every entry below the frame that caught `exc`."""
    entries, tb = [], exc.__traceback__.tb_next
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((os.path.basename(code.co_filename), code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def test_eight_threads_minting_and_checking_leave_the_store_whole(clipgate, switch_often):
    store = {f"seed{i:04d}": {"user": "seed", "exp": FAR} for i in range(300)}
    seeded = dict(store)
    hass = hass_with_store(store)
    minted = [[] for _ in range(8)]
    unexpected = []
    resized = []  # scans that met another thread's new token
    deadline = time.monotonic() + 2.0
    start = threading.Barrier(8)

    def work(n):
        try:
            start.wait()
            for round_ in range(2000):
                if time.monotonic() > deadline:
                    break
                try:
                    result = clipgate.mint(hass, f"user{n}")
                except RuntimeError as exc:
                    assert str(exc) in ("dictionary changed size during iteration",
                                        "dictionary keys changed during iteration")
                    assert traceback_entries(exc) == [SCAN]
                    resized.append(exc)
                    continue
                assert set(result) == {"token", "expires_in"} and result["expires_in"] == 43200
                minted[n].append(result["token"])
                # just minted, so live; a token nobody minted falls back to the flag
                assert clipgate.check(hass, Request(f"a=1?mediaToken={result['token']}")) is True
                assert clipgate.check(hass, Request(f"mediaToken={result['token']}x")) is False
                stranger = Request(f"mediaToken=seed{round_ % 300:04d}&mediaToken=nobody")
                stranger[KEY_AUTHENTICATED] = round_ % 2
                assert clipgate.check(hass, stranger) is bool(round_ % 2)
        except BaseException as exc:  # reported below, with the thread it happened on
            unexpected.append((n, exc))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert not unexpected, unexpected
    assert hass.data[DOMAIN]["media_tokens"] is store
    tokens = [token for per_thread in minted for token in per_thread]
    assert tokens and len(set(tokens)) == len(tokens)
    assert len(store) == len(seeded) + len(tokens)
    for token, entry in store.items():
        assert type(entry) is dict and list(entry) == ["user", "exp"], (token, entry)
        assert type(entry["exp"]) is float and entry["exp"] > time.time()
    for n, per_thread in enumerate(minted):
        for token in per_thread:
            assert store[token]["user"] == f"user{n}"
    for token, entry in seeded.items():
        assert store[token] is entry


class Stop(Exception):
    pass


class Marker:
    """An "exp" at the head of the store: its comparison tells that the scan has begun.

    The flag is set by a plain attribute store and the method returns right after, so the
    thread cannot be interrupted between setting it and going back into mint.
    """

    def __init__(self):
        self.seen = False

    def __lt__(self, other):
        self.seen = True
        return False


def test_an_asynchronous_exception_is_raised_inside_the_scan(clipgate, switch_often):
    marker = Marker()
    store = {"marker": {"user": "m", "exp": marker}}
    shared = {"user": "u", "exp": FAR}
    store.update((f"k{i:07d}", shared) for i in range(300_000))
    listed = list(store)
    hass = hass_with_store(store)

    outcome = []

    def scan():
        try:
            clipgate.mint(hass, "u")
            outcome.append("returned")
            while True:  # an exception that missed mint lands here
                pass
        except Stop as exc:
            outcome.append(traceback_entries(exc))

    # The shooter may only get the lock after mint has begun its scan; a scheduler that
    # stalls it for longer than the whole scan makes it miss, so a few tries are allowed.
    for attempt in range(5):
        marker.seen = False
        outcome.clear()
        thread = threading.Thread(target=scan)
        thread.start()
        while not marker.seen:
            time.sleep(0)
        hit = ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident),
                                                         ctypes.py_object(Stop))
        assert hit == 1
        thread.join()
        if outcome[0] != "returned":
            break
        for token in [token for token in store if token not in listed]:
            del store[token]
    assert outcome == [[SCAN]]
    assert list(store) == listed  # raised within the scan: nothing removed, nothing added
