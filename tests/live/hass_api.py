"""What a client does with a fresh Home Assistant over HTTP: onboarding, the login flow, the
websocket. Every request has a timeout, and every wait a bound."""

import asyncio
import contextlib
import itertools
import time

import aiohttp

REQUEST_SECONDS = 10
START_SECONDS = 180   # a cold start on two cores, the frontend and default integrations included


def client_id(base):
    return f"{base}/"


def _timeout():
    return aiohttp.ClientTimeout(total=REQUEST_SECONDS)


async def _json(response):
    if response.status >= 400:
        raise AssertionError(f"{response.method} {response.url}: {response.status} {await response.text()}")
    return await response.json()


async def wait_for(probe, what, alive=lambda: None, seconds=START_SECONDS):
    """Calls `probe()` until it returns something true; that value. `alive()` is asked first
    each time, and raises when the server is gone."""
    deadline = time.monotonic() + seconds
    while True:
        alive()   # raises when there is no point in waiting any more
        with contextlib.suppress(aiohttp.ClientError, asyncio.TimeoutError, OSError):
            if result := await probe():
                return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {what} within {seconds}s")
        await asyncio.sleep(0.25)


async def onboarding(session, base):
    """The onboarding steps, {step: done}, once the server answers at all."""
    async with session.get(f"{base}/api/onboarding", timeout=_timeout()) as response:
        if response.status == 200:
            return {step["step"]: step["done"] for step in await response.json()}
    return None


async def create_owner(session, base, username, password, name="Owner"):
    """The first user, an administrator, through the onboarding step the frontend uses."""
    payload = {"client_id": client_id(base), "name": name, "username": username,
               "password": password, "language": "en"}
    async with session.post(f"{base}/api/onboarding/users", json=payload, timeout=_timeout()) as response:
        return await _json(response)


async def login(session, base, username, password):
    """The tokens of a login through the login flow: {"access_token": ..., ...}."""
    cid = client_id(base)
    async with session.post(f"{base}/auth/login_flow", timeout=_timeout(), json={
            "client_id": cid, "handler": ["homeassistant", None],
            "redirect_uri": f"{cid}?auth_callback=1"}) as response:
        flow = await _json(response)
    async with session.post(f"{base}/auth/login_flow/{flow['flow_id']}", timeout=_timeout(), json={
            "client_id": cid, "username": username, "password": password}) as response:
        step = await _json(response)
    if step.get("type") != "create_entry":
        raise AssertionError(f"login of {username!r} refused: {step}")
    async with session.post(f"{base}/auth/token", timeout=_timeout(), data={
            "grant_type": "authorization_code", "code": step["result"], "client_id": cid}) as response:
        return await _json(response)


async def running(session, base, access_token):
    """Home Assistant's config once it reports itself running, else None."""
    async with session.get(f"{base}/api/config", timeout=_timeout(),
                           headers={"Authorization": f"Bearer {access_token}"}) as response:
        if response.status == 200:
            config = await response.json()
            return config if config.get("state") == "RUNNING" else None
    return None


class Websocket:
    """An authenticated websocket connection; `call` sends one command and returns its answer."""

    def __init__(self, session, base, access_token):
        self.session, self.base, self.access_token = session, base, access_token
        self.ids = itertools.count(1)
        self.ws = None

    async def __aenter__(self):
        self.ws = await self.session.ws_connect(f"{self.base}/api/websocket", timeout=aiohttp.ClientWSTimeout(
            ws_receive=REQUEST_SECONDS, ws_close=REQUEST_SECONDS))
        hello = await self.ws.receive_json(timeout=REQUEST_SECONDS)
        assert hello["type"] == "auth_required", hello
        await self.ws.send_json({"type": "auth", "access_token": self.access_token})
        answer = await self.ws.receive_json(timeout=REQUEST_SECONDS)
        assert answer["type"] == "auth_ok", answer
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def call(self, msg):
        """The result message of `msg` (success or not), matched by id."""
        msg_id = next(self.ids)
        await self.ws.send_json({**msg, "id": msg_id})
        async with asyncio.timeout(REQUEST_SECONDS):
            while True:
                answer = await self.ws.receive_json()
                if answer.get("id") == msg_id and answer.get("type") == "result":
                    return answer

    async def result(self, msg):
        """The result of `msg`, which must succeed."""
        answer = await self.call(msg)
        assert answer["success"], answer
        return answer["result"]


async def create_user(ws, name, username, password, admin=False):
    """A user with Home Assistant credentials, made by an administrator's connection; its id."""
    group = "system-admin" if admin else "system-users"
    user = (await ws.result({"type": "config/auth/create", "name": name, "group_ids": [group],
                             "local_only": True}))["user"]
    await ws.result({"type": "config/auth_provider/homeassistant/create", "user_id": user["id"],
                     "username": username, "password": password})
    return user["id"]


async def keep_http_config(ws):
    """Confirms the server's HTTP config where Home Assistant asks for it.

    From 2026.10 on, Home Assistant moves `http:` from YAML into its storage on the first
    start and runs it as a trial: unless confirmed within five minutes, it restarts on the
    stored default, every interface on port 8123. Earlier releases read the YAML alone and
    know no such command.
    """
    answer = await ws.call({"type": "http/config"})
    if not answer["success"]:
        assert answer["error"]["code"] == "unknown_command", answer
        return
    if answer["result"]["active_config_type"] == "pending":
        await ws.result({"type": "http/config/promote"})
