"""Live servers for the tests: `hass -c DIR` processes with the integration shipped into
their config directories, reached with a real aiohttp client on 127.0.0.1.

They run in the live stage alone, as tools/test runs it: `VELLORA_LIVE=1 pytest -p
no:homeassistant tests/live`. A server takes seconds to start, and Home Assistant's test
harness, which blocks sockets and stands in for the host, has no part here. One development server serves the whole session; the cases that need a
server of their own (another release flavour, a second instance) start one and stop it.
Every server is stopped, and its directory removed, however its tests end.
"""

import asyncio
import contextlib
import dataclasses
import os
import pathlib
import shutil

import aiohttp
import pytest

from conftest import DIST, built

from .bring_up import Server, bring_up
from .config_dir import lay_out
from .hass_api import Websocket, create_user, login
from .hass_process import HassProcess, free_port

HERE = pathlib.Path(__file__).resolve().parent
OWNER = ("owner", "owner-pass-7f3a")
GUEST = ("guest", "guest-pass-91c2")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VELLORA_LIVE") == "1" and not config.pluginmanager.has_plugin("homeassistant"):
        return
    skip = pytest.mark.skip(reason="live stage only: VELLORA_LIVE=1 pytest -p no:homeassistant tests/live")
    for item in items:
        if HERE in pathlib.Path(item.path).parents:
            item.add_marker(skip)


@contextlib.contextmanager
def started(base_dir, dist=DIST, panel=None):
    """A started server's process, still to be brought up; stopped and its directory gone
    afterwards."""
    config = base_dir / f"hass-{os.urandom(4).hex()}"
    process = HassProcess(config, free_port())
    try:
        lay_out(config, [built("clipgate", dist), built("_sealmark", dist)], process.port, panel)
        yield process.start()
    finally:
        process.stop()
        shutil.rmtree(config, ignore_errors=True)


async def brought_up(process):
    """The owner's Server once `process` serves; the test fails with the server's log if not."""
    try:
        async with aiohttp.ClientSession() as session:
            return await bring_up(session, process, *OWNER)
    except Exception as exc:
        pytest.fail(f"{type(exc).__name__}: {exc}\n{process.log_tail()}")


@dataclasses.dataclass
class Live:
    process: HassProcess
    owner: Server
    guest_token: str

    @property
    def base(self):
        return self.owner.base


async def _add_guest(server):
    async with aiohttp.ClientSession() as session:
        async with Websocket(session, server.base, server.access_token) as ws:
            await create_user(ws, "Guest", *GUEST)
        return (await login(session, server.base, *GUEST))["access_token"]


@pytest.fixture(scope="session")
def live(tmp_path_factory):
    """The session's development server, with its owner (an administrator) logged in and a
    second user who is not an administrator."""
    base = tmp_path_factory.mktemp("live")
    with started(base) as process:
        owner = asyncio.run(brought_up(process))
        yield Live(process, owner, asyncio.run(_add_guest(owner)))
    base.rmdir()


@pytest.fixture
def start_server(tmp_path_factory):
    """Starts a server of the test's own: await start_server(dist=..., panel=...) gives
    (process, Server)."""
    base = tmp_path_factory.mktemp("own")
    with contextlib.ExitStack() as stack:
        async def start(**kw):
            process = stack.enter_context(started(base, **kw))
            return process, await brought_up(process)
        yield start
    shutil.rmtree(base, ignore_errors=True)   # once the servers are stopped


@pytest.fixture
async def http():
    """A client session for one test: every request it makes has a timeout."""
    async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10)) as session:
        yield session
